/*
 * Checks how log entries are encoded for journald and how they are delivered over unix datagram
 * sockets. The encoding tests compare bytes, while the delivery tests bind a DatagramReceiver,
 * write to its path and read back what arrived. Entries that reach the journal socket are split
 * again with journalFields, so those tests look at field values and not at raw bytes. A receiver
 * has to be bound before the write, since sending to a name without a listener fails.
 */
#include "platform/posix/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_platform.h"
#include "platform_test_support.h"

namespace drennik::posix {
namespace {

using testing::DatagramReceiver;
using testing::journalFields;

// The process id keeps parallel runs apart and the counter keeps names within one run apart, as
// abstract names are shared by the processes of a network namespace.
std::string uniqueAbstractName() {
  static std::atomic<int> counter{0};
  return "@drennik-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TEST(EncodeJournalEntry, PlainFieldsAreLinesAndNewlinesTakeTheBinaryForm) {
  const std::string value = "first\r\nsecond\n";
  const std::string entry =
      encodeJournalEntry({{"PRIORITY", "3"}, {"MESSAGE", value}, {"EMPTY", ""}});
  std::string expected = "PRIORITY=3\nMESSAGE\n";
  // The value is 14 bytes long, so the length is one byte of 14 followed by seven zero bytes,
  // least significant byte first.
  expected += static_cast<char>(value.size());
  expected += std::string(7, '\0');
  expected += value + "\nEMPTY=\n";
  EXPECT_EQ(entry, expected);
}

TEST(EncodeJournalEntry, BinaryLengthIsLittleEndianSixtyFourBits) {
  // 0x0102 is 258, and the line feed makes it 259, or 0x0103. Two different non-zero bytes are
  // needed to tell the byte orders apart: 0x03 has to come first, then 0x01. The line feed also
  // forces the binary form.
  const std::string value = std::string(0x0102, 'x') + "\n";  // 259 bytes
  const std::string entry = encodeJournalEntry({{"MESSAGE", value}});
  // Eight bytes of "MESSAGE" with its line feed and eight bytes of length; the indexing below
  // relies on them.
  ASSERT_GE(entry.size(), 16U);
  EXPECT_EQ(entry.substr(0, 8), "MESSAGE\n");
  EXPECT_EQ(static_cast<unsigned char>(entry[8]), 0x03);
  EXPECT_EQ(static_cast<unsigned char>(entry[9]), 0x01);
  EXPECT_EQ(entry.substr(10, 6), std::string(6, '\0'));
  EXPECT_EQ(testing::parseJournalEntry(entry).at(0).second, value);
}

TEST(SendDatagram, ReachesAFileSocketAndAnAbstractOne) {
  support::TempFolder folder;
  DatagramReceiver onPath(folder.str() + "/notify");
  DatagramReceiver abstract(uniqueAbstractName());
  EXPECT_TRUE(sendDatagram(onPath.path(), "READY=1"));
  EXPECT_TRUE(sendDatagram(abstract.path(), "STATUS=x"));
  EXPECT_EQ(onPath.receive(), "READY=1");
  EXPECT_EQ(abstract.receive(), "STATUS=x");
}

TEST(SendDatagram, FailsWithoutAListener) {
  support::TempFolder folder;
  EXPECT_FALSE(sendDatagram(folder.str() + "/nobody", "READY=1"));
  EXPECT_FALSE(sendDatagram(uniqueAbstractName(), "READY=1"));
  EXPECT_FALSE(sendDatagram("", "READY=1"));
  // At 201 characters this path does not fit into sun_path, which holds 108 bytes on Linux, so the
  // call has to report failure without a usable address.
  EXPECT_FALSE(sendDatagram("/" + std::string(200, 'x'), "READY=1"));
}

struct PriorityCase {
  std::int16_t type;
  int priority;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter of a failing case in
// place of raw bytes.
void PrintTo(const PriorityCase& c, std::ostream* out) {
  *out << "type " << c.type << " priority " << c.priority;
}

class JournalEventLogPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(JournalEventLogPriority, EntryCarriesPriorityTypeIdAndIdentifier) {
  support::TempFolder folder;
  DatagramReceiver journal(folder.str() + "/journal");
  JournalEventLog log("TarveskOXEService", journal.path());
  log.write(GetParam().type, 108, "Error from pbx:1201\r\nline two");
  const auto datagram = journal.receive();
  ASSERT_TRUE(datagram);
  auto fields = journalFields(*datagram);
  EXPECT_EQ(fields["MESSAGE"], "Error from pbx:1201\nline two");
  EXPECT_EQ(fields["PRIORITY"], std::to_string(GetParam().priority));
  EXPECT_EQ(fields["DRENNIK_EVENT_TYPE"], std::to_string(GetParam().type));
  EXPECT_EQ(fields["DRENNIK_EVENT_ID"], "108");
  EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "TarveskOXEService");
}

// The expected priorities are syslog severities: type 0 maps to 6 (informational), 1 to 3 (error)
// and 2 to 4 (warning).
INSTANTIATE_TEST_SUITE_P(Types, JournalEventLogPriority,
                         ::testing::Values(PriorityCase{0, 6}, PriorityCase{1, 3},
                                           PriorityCase{2, 4}));

TEST(JournalEventLog, FallsBackToSyslogAndSaysWhetherAnyoneTookTheEntry) {
  support::TempFolder folder;
  const std::string noJournal = folder.str() + "/no-journal";
  // Only the syslog socket is bound. The journal path leads nowhere, which is what pushes the
  // entry on to the second path.
  DatagramReceiver syslog(folder.str() + "/log");
  JournalEventLog log("TarveskOXEService", noJournal, syslog.path());
  EXPECT_TRUE(log.write(2, 108, "PBX is busy, closing connection: 10.0.0.1"));
  const auto message = syslog.receive();
  ASSERT_TRUE(message);
  // Facility daemon (3) and warning (4): 3 * 8 + 4.
  EXPECT_TRUE(std::regex_match(
      *message, std::regex("<28>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "TarveskOXEService\\[[0-9]+\\]: \\[2/108\\] PBX is busy, "
                           "closing connection: 10\\.0\\.0\\.1")))
      << *message;

  // With neither socket present the entry has no taker, and write() reports that by returning
  // false.
  JournalEventLog nobody("TarveskOXEService", noJournal, folder.str() + "/no-syslog");
  EXPECT_FALSE(nobody.write(1, 109, "lost"));
}

TEST(JournalText, LineEndsBecomeLineFeedsAndNoCarriageReturnIsLeft) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one line", "one line"},
      {"a\r\nb\r\nc", "a\nb\nc"},
      {"\r\nProcedure: Load", "\nProcedure: Load"},  // an empty first line stays
      {"lone\rcarriage return\r", "lone\ncarriage return\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\nb", "a\nb"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(journalText(text), expected) << text;
}

TEST(JournalEventLog, EntriesAboutALinkCarryItsIndexAndPeer) {
  support::TempFolder folder;
  DatagramReceiver journal(folder.str() + "/journal");
  JournalEventLog log("TarveskOXEService", journal.path());
  log.write(2, 108, "Error from pbx7:2000\r\nDescription:", 7, "pbx7:2000");
  log.write(0, 110, "Service attempted to start");
  // A unix datagram socket keeps the order of sending, so the first receive gives the entry about
  // the link and the second the general one.
  auto aboutLink = journalFields(*journal.receive());
  EXPECT_EQ(aboutLink["DRENNIK_LINK"], "7");
  EXPECT_EQ(aboutLink["DRENNIK_PEER"], "pbx7:2000");
  EXPECT_EQ(aboutLink["MESSAGE"], "Error from pbx7:2000\nDescription:");
  auto general = journalFields(*journal.receive());
  // count() is used because operator[] would insert an empty value and hide the difference between
  // an empty field and an absent one.
  EXPECT_EQ(general.count("DRENNIK_LINK"), 0U);
  EXPECT_EQ(general.count("DRENNIK_PEER"), 0U);
}

}  // namespace
}  // namespace drennik::posix
