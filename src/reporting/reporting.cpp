#include <exception>

#include "service/tcp_client_svc.h"

namespace drennik {

namespace {

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

}  // namespace

void TCPClientSvc::setUpLogFile() {
  if (!logFile_) {
    logFile_ =
        std::make_unique<LogFile>(platform_.clock, platform_.files,
                                  platform_.process.pathSeparator(), platform_.process.lineEnd());
  }
  logFile_->setFolder(platform_.process.programFolder());
  logFile_->setFileName("drennik.log");
  logFile_->setSizeLimitKiB(10240);
}

// Created on first need when the set-up has not run (a handler called
// before start-up); it then takes the same settings.
LogFile& TCPClientSvc::logFile() {
  if (!logFile_) setUpLogFile();
  return *logFile_;
}

void TCPClientSvc::LogEvent(std::int32_t evtType, std::int32_t evtID,
                            const std::vector<std::string>& Messages) {
  const std::string text = joinLines(Messages);
  bool taken = false;
  try {
    const auto type = static_cast<EntryType>(static_cast<std::int16_t>(evtType));
    if (const ClientSocket* link = wsClient_.find(reportingLink_)) {
      taken = platform_.serviceControl.writeLinkEventLog(
          type, evtID, text, reportingLink_,
          link->remoteHost() + ":" + std::to_string(link->remotePort()));
    } else {
      taken = platform_.serviceControl.writeEventLog(type, evtID, text);
    }
  } catch (...) {
    // The event log is best effort; the log file still gets the entry.
  }
  try {
    platform_.desktop.showEntry(text);
  } catch (...) {
  }
  try {
    logFile().write({text});
    taken = true;
  } catch (...) {
    // Reporting never fails its caller.
  }
  if (taken) return;
  // A last place where a person may see it, when there is one.
  try {
    platform_.desktop.showUnloggedEntry(text);
  } catch (...) {
  }
}

void TCPClientSvc::ErrorHandler(const std::string& strMsg, const std::string& strProcedure) {
  lastFailure_ = strMsg;
  LogEvent(evt::kError, evt::kFailure,
           {strMsg, strProcedure.empty() ? std::string() : "Procedure: " + strProcedure});
}

// A trace is a diagnostic: one that cannot be written costs the trace, never
// the caller's work. The first failure after traces were written (or since
// the start) is reported; the ones after it, until a trace is written again,
// are not.
void TCPClientSvc::WriteTrace(const std::vector<std::string>& lines) {
  try {
    logFile().write(lines);
    traceFailureReported_ = false;
  } catch (const std::exception& failure) {
    if (traceFailureReported_) return;
    traceFailureReported_ = true;
    ErrorHandler(std::string("Debug traces cannot be written, and are dropped until they can: ") +
                     failure.what(),
                 "WriteTrace");
  }
}

}  // namespace drennik
