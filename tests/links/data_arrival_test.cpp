/*
 * Drives DataArrival with hand-made chunks on the fake platform and checks what it sends, stores,
 * closes and logs. The tests but the last share one path: StartedService has run Form_Load, the
 * test marks link 1 connected, puts bytes in its pending field and calls DataArrival(1) itself. A
 * table covers how commands and tickets are read; the tests after it cover when the loop may run,
 * when the working file opens, the debug traces and failing files. The last one builds its service
 * by hand, to let disk writes run the loop.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/faulty_system_calls.h"
#include "fakes/started_service.h"
#include "service/tcp_client_svc.h"

namespace drennik {
namespace {

using fakes::StartedService;

// Ends inside the [TCP Service] section, so appended text adds keys there until a new section
// begins, as [Commands] does in the chunk cases.
const std::string kBaseIni =
    "[TCP Service]\nconnection_interval=600\nfile_interval=600\ntimeout_interval=600\n"
    "1=pbx-one\n";

// Built byte by byte because a string made from a plain literal ends at its first zero byte, and
// the messages below begin with one.
ByteString bytes(std::initializer_list<int> values) {
  ByteString out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

const ByteString kTestReq = bytes({0, 8}) + "TEST_REQ";
const ByteString kTestRsp = bytes({0, 8}) + "TEST_RSP";
const ByteString kInitReq = bytes({0, 2, 0, 0});
const ByteString kInitRsp = bytes({0, 3, 1, 0, 1});

// Everything in the link's working files, in name order.
std::string storedBytes(const StartedService& s) {
  std::string all;
  const auto data = s.fake.folder.path() / "data";
  if (!std::filesystem::exists(data)) return all;
  for (const auto& file : std::filesystem::directory_iterator(data)) {
    if (file.path().extension() == ".vrk")
      all += s.fake.folder.read("data/" + file.path().filename().string());
  }
  return all;
}

// Tells an empty working file from none, for which storedBytes() gives the same empty text. The
// data folder must exist, or the iterator throws.
bool hasWorkingFile(const StartedService& s) {
  const auto data = s.fake.folder.path() / "data";
  for (const auto& file : std::filesystem::directory_iterator(data)) {
    if (file.path().extension() == ".vrk") return true;
  }
  return false;
}

// One chunk and its effect on a fresh service: the replies in order, the filtered text in the
// working files with the line end added to it, and whether the link closes as busy. Without
// commands lines the default commands apply.
struct ChunkCase {
  const char* name;
  ByteString chunk;
  std::vector<ByteString> sent;
  std::string stored;
  bool busy;
  std::string commands = "";  // extra [Commands] lines
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class Chunks : public testing::TestWithParam<ChunkCase> {};

// Each case starts its own service, so nothing is left over from another chunk. The checks run
// both ways: a chunk that is not busy must cause no close and no 108 entry at the end.
TEST_P(Chunks, AreAnsweredStoredOrCloseTheLink) {
  const ChunkCase& c = GetParam();
  StartedService s(kBaseIni + "[Commands]\n" + c.commands);
  s.link(1).currentState = SocketState::kConnected;
  s.link(1).pending = c.chunk;
  s.svc->DataArrival(1);

  EXPECT_EQ(s.link(1).sent, c.sent);
  EXPECT_EQ(storedBytes(s), c.stored);
  EXPECT_EQ(s.link(1).closes, c.busy ? 1 : 0);
  const bool busyEntry = s.entries().back().id == 108;
  EXPECT_EQ(busyEntry, c.busy);
  EXPECT_TRUE(s.svc->linkSlots()[1].active);
  for (const auto& entry : s.entries()) EXPECT_NE(entry.type, 1) << entry.text;
}

// Commands are cut out and the rest is joined: T1, keep-alive, T2 is stored as T1T2 plus one line
// end. Answers are looked for in the pieces before the join: 00, keep-alive, 01 55 would make 00
// 01 55 only once joined, so it is the ticket U and closes nothing. Busy wins over proceed: 00 01
// 50 00 01 53 closes without a reply. P, S and U alone answer only as the whole chunk, so PS is a
// ticket. The last argument makes the test names, which must be unique.
INSTANTIATE_TEST_SUITE_P(
    DefaultAndEmptyCommands, Chunks,
    testing::Values(
        ChunkCase{"proceed", bytes({0, 1, 0x50}), {kInitReq}, "", false},
        ChunkCase{"proceed_letter", "P", {kInitReq}, "", false},
        ChunkCase{"busy_u", bytes({0, 1, 0x55}), {}, "", true},
        ChunkCase{"busy_s_letter", "S", {}, "", true},
        ChunkCase{"busy_before_proceed", bytes({0, 1, 0x50, 0, 1, 0x53}), {}, "", true},
        ChunkCase{"keep_alive", kTestReq, {kTestRsp}, "", false},
        ChunkCase{"init_rsp", kInitRsp, {}, "", false},
        ChunkCase{"lower_s_is_a_ticket", "s", {}, "s\r\n", false},
        ChunkCase{"p_s_is_a_ticket", "PS", {}, "PS\r\n", false},
        ChunkCase{"two_tickets_one_record", "A\r\nB", {}, "A\r\nB\r\n", false},
        ChunkCase{"filtered_to_nothing", bytes({0, 1}), {}, "", false},
        // TCP joins a keep-alive and the tickets around it into one read.
        ChunkCase{"ticket_and_keep_alive", "T1" + kTestReq + "T2", {kTestRsp}, "T1T2\r\n", false},
        ChunkCase{"bare_test_req_text_with_ticket",
                  "call TEST_REQ end",
                  {kTestRsp},
                  "call  end\r\n",
                  false},
        ChunkCase{
            "two_keep_alives_answered_once", kTestReq + "X" + kTestReq, {kTestRsp}, "X\r\n", false},
        ChunkCase{"init_rsp_then_ticket", kInitRsp + "T", {}, "T\r\n", false},
        ChunkCase{"init_rsp_and_keep_alive", kInitRsp + kTestReq, {kTestRsp}, "", false},
        // INIT_RSP ends in 00 01: with a ticket that begins with P, S or U
        // after it, the joined chunk holds 00 01 50, 53 or 55.
        ChunkCase{"init_rsp_then_p_ticket", kInitRsp + "P1 call", {}, "P1 call\r\n", false},
        ChunkCase{"init_rsp_then_s_ticket", kInitRsp + "S2 call", {}, "S2 call\r\n", false},
        ChunkCase{"init_rsp_then_u_ticket", kInitRsp + "U3 call", {}, "U3 call\r\n", false},
        ChunkCase{"answer_only_across_a_cut",
                  bytes({0}) + kTestReq + bytes({1}) + "U",
                  {kTestRsp},
                  "U\r\n",
                  false},
        ChunkCase{
            "real_proceed_after_init_rsp", kInitRsp + bytes({0, 1, 0x50}), {kInitReq}, "", false},
        ChunkCase{"real_busy_beside_a_ticket", "T" + bytes({0, 1, 0x53}), {}, "", true},
        ChunkCase{"s_after_init_rsp_is_a_ticket", kInitRsp + "S", {}, "S\r\n", false},
        // What a cut leaves is cut again: here 00 08 TEST_REQ, then nothing.
        ChunkCase{"cut_leaves_a_new_keep_alive",
                  bytes({0, 8}) + "TEST_TEST_REQREQ",
                  {kTestRsp},
                  "",
                  false},
        ChunkCase{"keep_alives_nested_three_deep_answered_once",
                  bytes({0, 8}) + "TEST_" + bytes({0, 8}) + "TEST_TEST_REQREQREQ",
                  {kTestRsp},
                  "",
                  false},
        ChunkCase{"keep_alive_text_across_a_cut_is_cut_again",
                  "call TEST_" + kInitRsp + "REQ end",
                  {kTestRsp},
                  "call  end\r\n",
                  false},
        // The line ends or the frame that came with a control message are
        // no ticket; a chunk with no control message is one, whatever it is.
        ChunkCase{"keep_alive_then_crlf", kTestReq + "\r\n", {kTestRsp}, "", false},
        ChunkCase{"init_rsp_then_crlf", kInitRsp + "\r\n", {}, "", false},
        ChunkCase{"crlf_around_control_messages",
                  "\r\n" + kInitRsp + "\n\r\n" + kTestReq + "\r",
                  {kTestRsp},
                  "",
                  false},
        ChunkCase{"ticket_after_keep_alive_keeps_its_line_ends",
                  kTestReq + "\r\nT1\r\n",
                  {kTestRsp},
                  "\r\nT1\r\n\r\n",
                  false},
        ChunkCase{"crlf_alone_is_a_ticket", "\r\n", {}, "\r\n\r\n", false},
        ChunkCase{
            "doubled_frame_leaves_only_a_frame", bytes({0, 8}) + kTestReq, {kTestRsp}, "", false},
        // An empty command matches nothing, in a chunk that holds what it
        // would match, and the other searches go on.
        ChunkCase{"empty_init_rsp_cuts_nothing",
                  kInitRsp + "P1 call",
                  {kInitReq},
                  "",
                  false,
                  "INIT_RSP=\"\"\n"},
        ChunkCase{"empty_test_req_leaves_the_other_cuts",
                  kTestReq + kInitRsp + "T",
                  {kTestRsp},
                  "T\r\n",
                  false,
                  "TEST_REQ=\"\"\n"},
        ChunkCase{"empty_test_req_bare_text_still_answered",
                  "TEST_REQ",
                  {kTestRsp},
                  "",
                  false,
                  "TEST_REQ=\"\"\n"},
        ChunkCase{"empty_test_req_leaves_a_frame_that_is_no_ticket",
                  kTestReq,
                  {kTestRsp},
                  "",
                  false,
                  "TEST_REQ=\"\"\n"},
        ChunkCase{"empty_test_req_leaves_a_frame_among_line_ends",
                  "\r\n" + kTestReq + "\r\n",
                  {kTestRsp},
                  "",
                  false,
                  "TEST_REQ=\"\"\n"},
        ChunkCase{"empty_response1_is_no_proceed",
                  bytes({0, 1, 0x50}) + "ticket",
                  {},
                  "Pticket\r\n",
                  false,
                  "OnConnect_Response1=\"\"\n"},
        ChunkCase{"empty_response2_is_no_busy",
                  bytes({0, 1, 0x53}) + "ticket",
                  {},
                  "Sticket\r\n",
                  false,
                  "OnConnect_Response2=\"\"\n"},
        ChunkCase{"empty_response3_is_no_busy",
                  bytes({0, 1, 0x55}) + "ticket",
                  {},
                  "Uticket\r\n",
                  false,
                  "OnConnect_Response3=\"\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataArrival, YieldsOnceAfterAReplyOrCloseAndNeverAroundTicketSteps) {
  StartedService s(kBaseIni);
  s.link(1).currentState = SocketState::kConnected;
  // These lead to an INIT_REQ, a TEST_RSP and a busy close. The count is taken anew for each
  // chunk, so one pass must belong to each.
  for (const ByteString& chunk : {bytes({0, 1, 0x50}), kTestReq, ByteString("S")}) {
    s.link(1).pending = chunk;
    const int before = s.fake.loop.pendingPasses;
    s.svc->DataArrival(1);
    EXPECT_EQ(s.fake.loop.pendingPasses, before + 1);
  }
  // One count spans both chunks: a ticket and an INIT_RSP call for no reply, so neither may give
  // the loop a turn.
  const int before = s.fake.loop.pendingPasses;
  s.link(1).pending = "ticket";
  s.svc->DataArrival(1);
  s.link(1).pending = kInitRsp;
  s.svc->DataArrival(1);
  EXPECT_EQ(s.fake.loop.pendingPasses, before);
}

TEST(DataArrival, TicketJoinedWithAKeepAliveIsStoredBeforeTheYield) {
  StartedService s(kBaseIni);
  s.link(1).currentState = SocketState::kConnected;
  std::string storedAtTheYield;
  // The nested pass reads the file before it unloads the service, so the text shows what
  // DataArrival had stored by then. Had the reply and its yield come first, it would be empty.
  s.fake.loop.onPending = [&] {
    storedAtTheYield = storedBytes(s);
    s.svc->Unload();  // a stop event in the nested pass
  };
  s.link(1).pending = "T1" + kTestReq;
  s.svc->DataArrival(1);
  EXPECT_EQ(s.fake.loop.pendingPasses, 1);
  EXPECT_EQ(storedAtTheYield, "T1\r\n");
  EXPECT_FALSE(s.svc->linkSlots()[1].fileOpen) << "the shutdown closed the file; none is reopened";
}

TEST(DataArrival, OnlyTheFirstTicketOpensTheFileAndHandshakeNeverDoes) {
  StartedService s(kBaseIni);
  s.link(1).currentState = SocketState::kConnected;
  // None of these leaves a ticket to store: a line end or a bare 00 08 beside a control message is
  // dropped with it.
  for (const ByteString& chunk :
       {bytes({0, 1, 0x50}), kInitRsp, kTestReq, kInitRsp + "\r\n", kTestReq + "\r\n",
        bytes({0, 8}) + kTestReq, bytes({0, 8}) + "TEST_TEST_REQREQ"}) {
    s.link(1).pending = chunk;
    s.svc->DataArrival(1);
  }
  EXPECT_FALSE(s.svc->linkSlots()[1].fileOpen);
  s.link(1).pending = bytes({0, 1});  // filters to nothing: opens, writes nothing
  s.svc->DataArrival(1);
  EXPECT_TRUE(s.svc->linkSlots()[1].fileOpen);
  // The file is there but empty: a ticket that filters to nothing gets no line end either.
  EXPECT_TRUE(hasWorkingFile(s));
  EXPECT_EQ(storedBytes(s), "");
}

TEST(DataArrival, BusyEntryTextAndTracesInDebugMode) {
  // The debug_mode key turns the traces on; the --debug argument that StartedService passes does
  // not, as the next test shows.
  StartedService s(
      "[TCP Service]\ndebug_mode=1\nconnection_interval=600\nfile_interval=600\n"
      "timeout_interval=600\n1=pbx-one\n");
  s.link(1).currentState = SocketState::kConnected;
  s.link(1).peer = "192.0.2.9";
  // The literal is split because \x01B would be read as the single byte 1B. The 01 is filtered
  // out, so the trace shows AB. U comes last, which makes the busy entry the newest one.
  for (const ByteString& chunk : {bytes({0, 1, 0x50}), kInitRsp, kTestReq,
                                  ByteString("A\x01"
                                             "B"),
                                  ByteString("U")}) {
    s.link(1).pending = chunk;
    s.svc->DataArrival(1);
  }
  EXPECT_EQ(s.entries().back().text, "PBX is busy, closing connection: 192.0.2.9");
  EXPECT_EQ(s.entries().back().type, 2);
  const std::string log = s.fake.logText();
  for (const char* line :
       {"  Received TCP Data (Hex) from 192.0.2.9\n", "  00 01 50\n",
        "  Sending INIT_REQ to 192.0.2.9\n", "  Received INIT_RSP from 192.0.2.9\n",
        "  Received TEST_REQ from 192.0.2.9\n", "  Sending TEST_RSP\n",
        "  Ticket received from 192.0.2.9\n", "  Ticket data: \n", "  AB\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(DataArrival, NothingReachesTheLogWithDebugOff) {
  StartedService s(kBaseIni);
  s.link(1).currentState = SocketState::kConnected;
  // With debug_mode on, a keep-alive leaves traces of its receipt and its reply. The comparison is
  // with what the start left in the log, which need not be empty.
  const std::string before = s.fake.logText();
  s.link(1).pending = kTestReq;
  s.svc->DataArrival(1);
  EXPECT_EQ(s.fake.logText(), before);
}

// Every chunk failed at its first trace: neither answered nor stored.
TEST(DataArrival, UnwritableLogInDebugModeCostsTheTracesOnly) {
  if (!support::kOpenFilesCanVanish) GTEST_SKIP() << "the open log cannot be replaced here";
  StartedService s(
      "[TCP Service]\ndebug_mode=1\nconnection_interval=600\nfile_interval=600\n"
      "timeout_interval=600\n1=pbx-one\n");
  s.link(1).currentState = SocketState::kConnected;
  // A directory under the log's name cannot be opened for writing, even by root, whom permission
  // bits would not stop.
  std::filesystem::remove(s.fake.folder.path() / "drennik.log");
  std::filesystem::create_directory(s.fake.folder.path() / "drennik.log");  // holds as root
  const auto before = s.entries().size();
  for (const ByteString& chunk : {kTestReq, ByteString("ticket"), bytes({0, 1, 0x50})}) {
    s.link(1).pending = chunk;
    s.svc->DataArrival(1);
  }
  EXPECT_EQ(s.link(1).sent, (std::vector<ByteString>{kTestRsp, kInitReq}));
  EXPECT_EQ(storedBytes(s), "ticket\r\n");
  // Three chunks meet the failing log, yet one entry is added. ASSERT stops the test here, so
  // back() below reads that entry and no other.
  ASSERT_EQ(s.entries().size(), before + 1) << "reported once";
  EXPECT_NE(s.entries().back().text.find("\r\nProcedure: WriteTrace"), std::string::npos);
}

// The data folder replaced by a plain file: no file can be opened, and
// none of the tickets is lost.
TEST(DataArrival, FailedFileOpenHoldsTheTicketsAndReportsOnce) {
  StartedService s(kBaseIni);
  s.link(1).currentState = SocketState::kConnected;
  const auto data = s.fake.folder.path() / "data";
  std::filesystem::remove_all(data);
  s.fake.folder.write("data", "");
  const auto before = s.entries().size();
  for (const char* chunk : {"first", "second"}) {
    s.link(1).pending = chunk;
    s.svc->DataArrival(1);
  }
  std::vector<std::string> procedures;
  // Each new entry is reduced to its text from "Procedure: " on, or to "held" if it names none.
  // Two tickets give one of each, so neither report is repeated.
  for (auto at = before; at < s.entries().size(); ++at) {
    const std::string& text = s.entries()[at].text;
    const auto procedure = text.find("Procedure: ");
    procedures.push_back(procedure == std::string::npos ? "held" : text.substr(procedure));
  }
  EXPECT_EQ(procedures, (std::vector<std::string>{"Procedure: CreateOutputFile", "held"}));

  // With the plain file gone, one tick has to bring the folder back and write both held tickets in
  // the order they came, which leaves nothing held.
  std::filesystem::remove(data);
  s.fileTimer().tick();
  EXPECT_EQ(storedBytes(s), "first\r\nsecond\r\n");
  EXPECT_EQ(s.svc->heldBytes(), 0U);
}

// A disk whose writes let the loop run a nested pass: what a ticket step
// that yielded would do.
struct YieldingCalls : fakes::FaultySystemCalls {
  // Null until the test sets it, so writes during Form_Load run no pass. Once set, a write first
  // runs a pass and then does its work, on either platform.
  fakes::FakeEventLoop* loop = nullptr;
#ifdef _WIN32
  BOOL writeFile(HANDLE file, const void* data, DWORD size, DWORD* written) override {
    if (loop != nullptr) loop->runPendingOnce();
    return FaultySystemCalls::writeFile(file, data, size, written);
  }
#else
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (loop != nullptr) loop->runPendingOnce();
    return FaultySystemCalls::write(fd, data, size);
  }
#endif
};

// The fake loop holds the code to the rule that the ticket steps never
// yield: a pass nested in them ends the test; one elsewhere is allowed.
TEST(TicketSteps, ANestedPassWhileATicketIsStoredFailsTheTest) {
  // In the threadsafe style the death check starts the test program again, and the child runs this
  // test from its beginning up to EXPECT_DEATH, so the setup below runs in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fakes::FakePlatform fake;
  // StartedService creates and loads its service in the constructor, which leaves no moment to put
  // these calls in first. Both fake and calls are declared before svc and so outlive it.
  YieldingCalls calls;
  fakes::useSystemCalls(fake, calls);
  fake.writeIni(kBaseIni + "debug_mode=1\n");
  fake.process.arguments = "--debug";
  TCPClientSvc svc(fake.view());
  fake.loop.mustNotYield = [&] { return svc.ticketStore().storing(); };
  svc.Form_Load();
  fake.sockets.at(1).currentState = SocketState::kConnected;
  calls.loop = &fake.loop;

  // A write outside the ticket steps, through the same calls.
  fake.files->openForAppend(fake.folder.str() + "/other.txt")->write("a nested pass outside");
  // Proves that a write through these calls does run the loop, and that a pass is allowed while no
  // ticket is being stored.
  EXPECT_GT(fake.loop.pendingPasses, 0);
  fake.sockets.at(1).pending = "T1";
  // DataArrival runs in the child process only; the message is matched against what the child
  // prints to stderr before it dies.
  EXPECT_DEATH(svc.DataArrival(1), "while a ticket is being stored");
}

}  // namespace
}  // namespace drennik
