#pragma once

// The service object. It holds the whole state of the service and every
// handler of its events; the handlers are defined in the file of their
// subsystem:
//   service/form_load.cpp       start-up, command line, stop event, unload
//   service/service_start.cpp   oSVC_Start: configuration and start sequence
//   service/heartbeat.cpp       the two tick handlers and the shutdown sequence
//   service/operator_commands.cpp --version, --help, --check, --status,
//                               --metrics, the control channel, log reopening
//   reporting/reporting.cpp     LogEvent, ErrorHandler, WriteTrace, log set-up
//   reporting/status_report.cpp the texts of --status, --metrics and the
//                               service manager's status line
//   links/link_supervision.cpp  sweeps and the connect/close/error handlers
//   links/data_arrival.cpp      DataArrival
//   tickets/output_files.cpp    CreateOutputFile, appendTicket
//   tickets/close_files.cpp     CloseFiles and RenameFiles, which hand the
//                               working files to the finalisation
//   tickets/files_ahead.cpp     a rotation's new working files, opened on a
//                               worker before their first chunk is read
//   tickets/ticket_store.*      the records' storage: held chunks, paused
//                               reading, the disk reserve
//   tickets/data_folder.cpp     the data folder's watch, working files that lost their names
//   tickets/finalisation.*      the finalisation passes: working files
//                               synced, completed and given final names

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/chunk_reader.h"
#include "links/link_table.h"
#include "links/socket_array.h"
#include "platform/events.h"
#include "platform/platform.h"
#include "reporting/event_ids.h"
#include "reporting/log_file.h"
#include "reporting/status_board.h"
#include "reporting/status_report.h"
#include "service/command_table.h"
#include "service/configuration_check.h"
#include "service/link_slot.h"
#include "service/service_settings.h"
#include "tickets/finalisation.h"
#include "tickets/inline_file_syncs.h"
#include "tickets/ticket_store.h"

namespace drennik {

inline constexpr const char* kServiceName = "TarveskOXEService";
inline constexpr const char* kDisplayName = "Tarvesk TCP Client (OXE) Service";
inline constexpr const char* kProgramTitle = "Tarvesk TCP Client (OXE) Service";
inline constexpr const char* kInfoText =
    "Tarvesk Zuvuveze TCP Client (OXE) Service running in interactive mode. "
    "Use this mode only for debuging purposes.";

// How long the shutdown reads on for the links' last tickets, from the stop
// on: well inside systemd's stop timeout.
inline constexpr std::chrono::milliseconds kDrainBound{2000};
// What the service manager is told the rest of the stop may take: the
// drain, and the finalisation, which waits for the syncs of every file.
inline constexpr std::chrono::milliseconds kStopWaitHint = kDrainBound + std::chrono::seconds(30);

// Descriptors the service needs: a socket and an output file per link, and
// a margin for its own (log and lock files, the event loop, the event log,
// name lookups, the data folder while files are finalised).
inline constexpr std::uint64_t kDescriptorsPerLink = 2;
inline constexpr std::uint64_t kDescriptorMargin = 64;
constexpr std::uint64_t descriptorsNeeded(std::uint64_t links) {
  return kDescriptorsPerLink * links + kDescriptorMargin;
}

// Links a connect sweep connects or closes before it lets the events
// waiting run: thousands of links that fail at once would otherwise hold the
// event loop for the whole sweep. And the time a slice may take: each link
// it connects brings its connected handler (an entry, the OnConnect) right
// after it, and the system's socket calls slow down while thousands of
// sockets are made.
inline constexpr std::size_t kLinksPerSweepSlice = 64;
inline constexpr std::int64_t kSweepSliceMilliseconds = 2;

class TCPClientSvc final : public ServiceEvents,
                           public SocketEvents,
                           public ControlRequests,
                           private StoreHost,
                           private FinalisationHost {
 public:
  explicit TCPClientSvc(const Platform& platform);
  ~TCPClientSvc() override;
  TCPClientSvc(const TCPClientSvc&) = delete;
  TCPClientSvc& operator=(const TCPClientSvc&) = delete;

  // --- Service lifecycle --------------------------------------------------
  // Program entry: log set-up, single instance, DataFolder, command line.
  void Form_Load();
  // Unloads the form: runs the shutdown sequence once, then ends the program
  // (the event loop quits). Later calls do nothing.
  void Unload();
  // False once the form has been unloaded.
  bool loaded() const { return loaded_; }
  // The program's exit status once the event loop has returned.
  int exitCode() const { return exitCode_; }

  void oSVC_Start(bool& success) override;
  void oSVC_Stop() override;

  void tmrConnectTCP_Timer();
  void tmrFileTimer_Timer();

  // --- Reporting ----------------------------------------------------------
  // One entry to the event log and the log file; never fails.
  void LogEvent(std::int32_t evtType, std::int32_t evtID, const std::vector<std::string>& Messages);
  // The uniform report of a caught failure (type 1, id 109).
  void ErrorHandler(const std::string& strMsg, const std::string& strProcedure);
  // Debug lines to the log file only. Never fails: a trace that cannot be
  // written is dropped, and the first of a run of such failures is reported.
  void WriteTrace(const std::vector<std::string>& lines);

  // --- Operator requests ----------------------------------------------------
  // "status" or "metrics" from the control channel: the text, built now.
  // Rendered from the snapshot published last (at most a second old), on
  // the control channel's thread: it reads nothing of the service but the
  // board.
  std::string controlReply(const std::string& request) override;
  // Takes a snapshot of what the service shows and publishes it for the
  // status endpoint; returns the summary line for the service manager.
  std::string publishStatus();
  // The published snapshot and its texts, as the status endpoint serves them.
  const StatusBoard& statusBoard() const { return board_; }
  // SIGHUP in service and debug mode: the log file is opened afresh.
  void reopenLogFile();

  // --- Links --------------------------------------------------------------
  // Starts a connect sweep: each link in error is closed (and connected at
  // the following sweep), and each closed link is connected while the
  // open-file limit leaves room for its socket and its file besides the
  // margin; the others wait for a later sweep, which begins with them, and
  // are reported once when links begin to be left out. The sweep goes on in slices between the
  // links' events; while one is under way no other starts. Throws when the slice it runs fails (the
  // sweep ends there).
  void ConnectSweep();
  // True while a connect sweep is under way.
  bool sweeping() const { return sweeping_; }
  void CloseConnections(bool force);
  void wsClient_Connect(std::int16_t index) override;
  void wsClient_Close(std::int16_t index) override;
  void wsClient_Error(std::int16_t index, std::int32_t number,
                      const std::string& description) override;
  void wsClient_DataArrival(std::int16_t index, std::int32_t bytesTotal) override;
  // Bytes wait on a link gated for its next file: the file is opened on a
  // worker, and the link read once it is open (tickets/files_ahead.cpp).
  void dataWaiting(std::int16_t index) override;
  void DataArrival(std::int16_t index);
  // The ticket steps for one chunk: open the link's file when none is open,
  // filter, trace, append. The chunk is filtered in place and written as
  // the record, CR LF added in its spare room.
  void storeTicket(std::int16_t index, ChunkBuffer& chunk);

  // --- Ticket files -------------------------------------------------------
  void CreateOutputFile(std::int16_t index);
  // Appends one record (the filtered bytes and CR LF) to the link's working
  // file, opening one when none is open; nothing for empty bytes. The
  // ticket store writes it (tickets/ticket_store.h): on disk, or held as the
  // link's one chunk with its reading paused. Throws only for an index with
  // no link.
  void appendTicket(std::int16_t index, std::string_view filtered);
  // Closes every open file and starts a pass that finalises the working
  // files of DataFolder; the pass goes on between the links' events (see
  // tickets/finalisation.h). A rotation while a pass is under way
  // leaves its files to the next pass.
  void CloseFiles();
  // Finalises the working files of DataFolder, now: the whole pass before
  // it returns. A file that cannot be finalised is reported once, and again
  // once it is.
  void RenameFiles();
  // True while a finalisation pass is under way.
  bool finalising() const { return finalisation_.underWay(); }
  // The data folder's watch: lets go of the working files that lost their
  // names, so that their links go on in new ones.
  void dataWatch_Change(const FolderChange& change);

  // --- State, read by the handlers' tests ---------------------------------
  const ServiceSettings& settings() const { return settings_; }
  const LinkTable& linkTable() const { return linkTable_; }
  const CommandTable& commandTable() const { return commandTable_; }
  const std::vector<LinkSlot>& linkSlots() const { return linkSlots_; }
  const std::string& dataFolder() const { return DataFolder_; }
  std::uint64_t heldBytes() const { return store_.heldBytes(); }
  const TicketStore& ticketStore() const { return store_; }
  Timer& tmrConnectTCP() { return *tmrConnectTCP_; }
  Timer& tmrFileTimer() { return *tmrFileTimer_; }
  std::int32_t connectTicks() const { return connectTicks_; }
  std::int32_t rotationTicks() const { return rotationTicks_; }
  std::int32_t inactivityTicks() const { return inactivityTicks_; }

 private:
  // The link that the running link handler acts on: its entries carry the
  // link's index and PBX. Restored when the handler leaves.
  class ReportingLink {
   public:
    ReportingLink(TCPClientSvc& svc, std::int16_t index)
        : svc_(svc), saved_(std::exchange(svc.reportingLink_, index)) {}
    ~ReportingLink() { svc_.reportingLink_ = saved_; }
    ReportingLink(const ReportingLink&) = delete;
    ReportingLink& operator=(const ReportingLink&) = delete;

   private:
    TCPClientSvc& svc_;
    std::int16_t saved_;
  };

  void setUpLogFile();
  LogFile& logFile();
  // A nested pass of the event loop; the handlers it runs report for
  // themselves, not for the link of the handler that lets them run.
  void letPendingEventsRun();
  // Records a change of the link's socket state, with its time.
  void noteLinkState(const ClientSocket& link);
  // The slices of the connect sweep, from the link it stopped at.
  void sweepLinks();
  void endSweep();
  // Descriptors that the link holds, or will hold once it receives tickets.
  std::uint64_t descriptorsOf(const ClientSocket& link) const;
  std::uint64_t descriptorsHeld() const;
  bool runPrintingCommand(const std::string& argument);
  void checkConfiguration();
  // What the start needs of the platform, for the service's user
  // (service/start_needs_check.cpp).
  std::vector<Finding> checkStartNeeds(const IniFile& ini);
  void askRunningInstance(const std::string& request);
  void openControlChannel(bool reopenOnRequest);
  void explainServiceControlFailure();
  void tellUser(const std::string& line);
  void statusSnapshot(StatusSnapshot& snapshot) const;
  PauseReason pauseReasonOf(const ClientSocket& link) const;
  void openStatusEndpoint();
  void closeStatusEndpoint();
  void showInteractiveWindow();
  void runStartSequence();
  void warnOfNoLink();
  void warnOfEmptyCommands();
  void warnOfTheOpenFileLimit();
  void Form_Unload();
  // The shutdown's drain: every connected link is half-closed and read
  // until its PBX has closed its side, it fails, or kDrainBound has passed.
  void drainLinks();
  LinkSlot& slot(std::int32_t index);
  const std::vector<ClientSocket*>& linksWithState() const;
  std::string iniPath() const;

  // Ticket files (tickets/*.cpp).
  void openWorkingFile(std::int16_t index, LinkSlot& link);
  // The rotation's links letting go of their files, from `next` on.
  struct LettingGo {
    std::size_t next = 0;
    std::vector<std::unique_ptr<OutputFile>> closed;
    std::vector<ClosedFile> names;
  };
  void letGoOfFiles(bool sliced);
  bool opensFilesAhead() const;
  void gateForNextFile(std::int16_t index, LinkSlot& link);
  void onOpenedAhead(std::int16_t index, const std::string& name, std::unique_ptr<OutputFile> file);
  void openGate(std::int16_t index);
  void letGoOfUnclaimedFile(std::int16_t index);
  void openEveryGate();
  void awaitFilesAhead();
  // StoreHost: what the ticket store reaches of the links and their files.
  void writeRecord(std::int16_t index, std::string_view record) override;
  std::string workingFileOf(std::int16_t index) const override;
  void pauseReading(std::int16_t index, bool paused) override;
  void report(std::int32_t type, std::int32_t id, const std::vector<std::string>& lines,
              std::int16_t link) override;
  // FinalisationHost: the links' files and the reports, for the finalisation.
  bool linkWritesTo(const std::string& name) const override;
  void reportFailure(const std::string& description, const std::string& procedure) override;
  void reportLostFiles(const std::vector<std::string>& lost) override;
  void checkWorkingFiles(const std::vector<std::int16_t>& links);
  void checkDataFolder();
  bool recreateDataFolder();
  void watchDataFolder();
  const ChunkReader& chunkReader();
  // A command the data-arrival handler sends, looked up by name at its
  // first use only.
  const ByteString& sentCommand(const ByteString*& cached, const char* name) const;

  Platform platform_;
  std::unique_ptr<LogFile> logFile_;
  StatusBoard board_;
  bool statusEndpointOpen_ = false;

  ServiceSettings settings_;
  SocketArray wsClient_;
  LinkTable linkTable_;
  CommandTable commandTable_;
  // Made from commandTable_ at the first chunk.
  std::unique_ptr<ChunkReader> chunkReader_;
  const ByteString* initReq_ = nullptr;
  const ByteString* testRsp_ = nullptr;
  std::vector<LinkSlot> linkSlots_;
  std::string DataFolder_;
  TicketStore store_;
  // The record appendTicket builds, kept for its storage.
  ByteString record_;
  // The syncs when the platform has no workers.
  InlineFileSyncs inlineSyncs_;
  Finalisation finalisation_;
  // The rotation letting go, and the slice that goes on with it.
  std::unique_ptr<LettingGo> lettingGo_;
  std::uint64_t letGoSlice_ = 0;
  bool dataFolderMade_ = false;  // by the start sequence
  bool watchFailureReported_ = false;
  bool folderFailureReported_ = false;

  // The connect sweep under way: where in the table it began, how many
  // links it has visited, the links it left out for want of descriptors
  // (the first at leftOutFrom_), and the slice that goes on with it.
  bool sweeping_ = false;
  std::size_t sweepFrom_ = 0;
  std::size_t sweepNext_ = 0;
  std::vector<std::int16_t> leftOut_;
  std::size_t leftOutFrom_ = 0;
  std::uint64_t sweepSlice_ = 0;
  // The last sweep left links out and said so.
  bool leftOutReported_ = false;
  // The links the last finished sweep left out, sorted.
  std::vector<std::int16_t> leftOutLast_;

  // What the status shows besides the links: the service runs (between the
  // start sequence and the shutdown), and the rotations.
  bool running_ = false;
  std::uint64_t rotations_ = 0;

  std::unique_ptr<Timer> tmrConnectTCP_;
  std::unique_ptr<Timer> tmrFileTimer_;
  std::int32_t connectTicks_ = 0;
  std::int32_t rotationTicks_ = 0;
  std::int32_t inactivityTicks_ = 0;

  // A failed trace was reported, and no trace has been written since.
  bool traceFailureReported_ = false;

  bool loaded_ = true;
  bool unloading_ = false;
  int exitCode_ = 0;
  std::string mode_;                // "service", "debug" or "interactive" once running
  std::int64_t startedAt_ = 0;      // Unix time of the program's start
  std::int16_t reportingLink_ = 0;  // 0: the running handler acts on no link
  // The links whose data-arrival handler runs, innermost last: a drain
  // nested in one cannot read that link until it returns.
  std::vector<std::int16_t> arrivals_;
  std::string lastFailure_;  // the text of the last ErrorHandler report
};

}  // namespace drennik
