/*
 * Checks where TerminalDesktop sends its text and how it answers signals. A test writes through
 * the desktop and then takes the bytes back from a pipe, or from the master side of a
 * pseudo-terminal, and compares them exactly. Taking the text also removes it, so a later
 * comparison sees just what was written since. Signals go in through deliver() of the fake event
 * thread, whose result is compared beside a counter that the desktop's callback raises.
 */
#include "platform/posix/terminal_desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform_test_support.h"

namespace drennik::posix {
namespace {

using fakes::FakeEventThread;

// A pipe whose read end is drained without blocking.
class Capture {
 public:
  Capture() {
    // Non-blocking matters for take(): the write end stays open, so a blocking read of an empty
    // pipe would wait forever instead of ending the loop.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  }
  ~Capture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fds_[1]; }
  std::string take() {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // An empty pipe makes read() return -1, which ends the loop just as an end of file would.
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fds_[2]{-1, -1};
};

class TerminalDesktopTest : public ::testing::Test {
 protected:
  // Declared before the desktop, which is built from these three members and so must be
  // constructed after them and destroyed before them.
  FakeEventThread events;
  Capture out;
  Capture err;
  TerminalDesktop desktop{events, out.fd(), err.fd()};
};

TEST_F(TerminalDesktopTest, InformationGoesToStdoutAndWarningsToStderr) {
  desktop.messageBox("Tarvesk TCP Client (OXE) Service", "Service installed successfully",
                     BoxStyle::kInformation);
  desktop.messageBox("Tarvesk TCP Client (OXE) Service", "Service failed to install",
                     BoxStyle::kWarning);
  EXPECT_EQ(out.take(), "Tarvesk TCP Client (OXE) Service: Service installed successfully\n");
  EXPECT_EQ(err.take(), "Tarvesk TCP Client (OXE) Service: Service failed to install\n");
}

TEST_F(TerminalDesktopTest, EntriesAreMirroredOnlyOnceTheWindowIsShown) {
  desktop.showEntry("before");
  EXPECT_EQ(out.take(), "");

  int closes = 0;
  desktop.showInteractiveWindow("Caption", "Info text", [&] { ++closes; });
  desktop.processWindowEvents();
  EXPECT_EQ(out.take(), "Caption\nInfo text\n");

  desktop.showEntry("Connection established: 10.0.0.1:1201");
  // CR LF comes out as a single LF, the blank line between the two pairs is kept, and one LF is
  // added at the end.
  desktop.showEntry("Error from pbx:1201\r\n\r\nline three");
  EXPECT_EQ(out.take(),
            "Connection established: 10.0.0.1:1201\nError from pbx:1201\n\nline three\n");
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(closes, 0);
}

TEST_F(TerminalDesktopTest, TerminalClosesTheWindowWithSigintSighupOrSigterm) {
  int closes = 0;
  desktop.showInteractiveWindow("Caption", "Info", [&] { ++closes; });
  EXPECT_EQ(events.deliver(SIGUSR1), 0);
  EXPECT_EQ(events.deliver(SIGINT), 1);
  EXPECT_EQ(events.deliver(SIGHUP), 1);
  EXPECT_EQ(events.deliver(SIGTERM), 1);
  // The callback runs once per signal; the first close does not disarm the later ones.
  EXPECT_EQ(closes, 3);
}

TEST_F(TerminalDesktopTest, ForegroundEndsOnSigtermOrSigint) {
  int ends = 0;
  desktop.watchForegroundEnd([&] { ++ends; });
  // Without the window SIGHUP has no handler, unlike in the test above.
  EXPECT_EQ(events.deliver(SIGHUP), 0);
  EXPECT_EQ(events.deliver(SIGTERM), 1);
  EXPECT_EQ(events.deliver(SIGINT), 1);
  EXPECT_EQ(ends, 2);
  desktop.showEntry("debug mode shows nothing");
  EXPECT_EQ(out.take(), "");
}

// A pseudo-terminal: the slave end stands for the user's terminal.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after grantpt() and unlockpt() have succeeded, so the order of
    // these calls is fixed.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~PseudoTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int fd() const { return slave_; }
  std::string take() {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // The master is non-blocking, so this ends once the output written so far has been read, while
    // the slave is still open.
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalDesktopTest, UnloggedEntriesGoToStderrOnlyWhenItIsATerminalWithoutTheWindow) {
  desktop.showUnloggedEntry("to a pipe");
  EXPECT_EQ(err.take(), "");

  PseudoTerminal terminal;
  // Shares the stdout pipe with the fixture's desktop but has a terminal as its error descriptor,
  // the condition under test.
  TerminalDesktop onTerminal(events, out.fd(), terminal.fd());
  // Had the CR been passed on, the terminal would turn CR LF into CR CR LF, and the comparison
  // below would fail.
  onTerminal.showUnloggedEntry("cannot open drennik.log\r\nProcedure: Load");
  // The terminal's line discipline turns LF into CR LF.
  EXPECT_EQ(terminal.take(), "cannot open drennik.log\r\nProcedure: Load\r\n");

  onTerminal.showInteractiveWindow("Caption", "Info", [] {});
  // Drops the caption and info line; the check that follows looks at the terminal alone.
  out.take();
  onTerminal.showUnloggedEntry("mirrored on stdout already");
  EXPECT_EQ(terminal.take(), "");
}

TEST_F(TerminalDesktopTest, OutputGoesWhereverItLeadsAndUserLinesOnlyToATerminal) {
  desktop.writeOutput("1 of 2 links up\n");
  desktop.writeErrorOutput("drennik: no instance is running\n");
  desktop.tellUser("drennik: Service already running");  // a pipe is no terminal
  EXPECT_EQ(out.take(), "1 of 2 links up\n");
  EXPECT_EQ(err.take(), "drennik: no instance is running\n");

  PseudoTerminal terminal;
  TerminalDesktop onTerminal(events, out.fd(), terminal.fd());
  onTerminal.tellUser("drennik: Service already running\r\nsecond line");
  EXPECT_EQ(terminal.take(), "drennik: Service already running\r\nsecond line\r\n");
}

}  // namespace
}  // namespace drennik::posix
