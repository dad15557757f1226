/*
 * Runs ControlPipe as server and as client over real named pipes, and checks the access list those
 * pipes carry. Both sides are built from the same folder, from which they reach the same pipe, so
 * a test needs no other address. A request travels from ask() through the pipe to controlReply()
 * of the Replies object, whose answer comes back as the result of ask(). The timing tests depend
 * on order: they fill the server or start a slow request first, and measure or stop it afterwards.
 */
#include "platform/win32/control_pipe.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/request_session.h"
#include "support/temp_folder.h"

namespace drennik::win32 {
namespace {

using namespace std::chrono_literals;

// Plays the program behind the pipe. "slow" holds its reply back for a second, "big" yields three
// million bytes, and other requests are echoed in the reply.
class Replies : public ControlRequests {
 public:
  std::string controlReply(const std::string& request) override {
    {
      // The lock covers the recording alone, so requests() need not wait while a slow reply
      // sleeps.
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (request == "slow") {
      // A promise can be set once, so a second "slow" request to the same object would throw here.
      entered.set_value();
      std::this_thread::sleep_for(1s);
      // Set after the sleep, so a true value proves that the request ran to its end.
      slowEnded = true;
    }
    return request == "big" ? std::string(3'000'000, 'x') : "reply to " + request + "\n";
  }
  std::vector<std::string> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

  std::promise<void> entered;
  std::atomic<bool> slowEnded{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A client that connects and sends nothing; it waits a little for an
// instance while the server makes the next one.
HANDLE silentClient(const std::wstring& name, DWORD wait = 2000) {
  // A pipe reported free by the wait may be taken by another client before it is opened, so the
  // open is tried again after each wait. An error other than a busy pipe, such as a missing one,
  // is returned at once as an invalid handle.
  for (;;) {
    const HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) return pipe;
    if (!::WaitNamedPipeW(name.c_str(), wait)) return INVALID_HANDLE_VALUE;
  }
}

bool underWine() {
  // Wine's ntdll exports this function and that of Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class ControlPipeTest : public testing::Test {
 protected:
  support::TempFolder folder_;
  Replies replies_;
};

TEST_F(ControlPipeTest, AnswersEachRequestOnItsOwnConnectionUntilStopped) {
  ControlPipe server(folder_.str());
  ControlPipe client(folder_.str());
  // An empty optional means that nobody listens, which differs from an empty reply.
  EXPECT_EQ(client.ask("status"), std::nullopt) << "no instance listens yet";

  server.listen(replies_);
  EXPECT_EQ(client.ask("status"), "reply to status\n");
  EXPECT_EQ(client.ask("metrics"), "reply to metrics\n");
  EXPECT_EQ(client.ask("big")->size(), 3'000'000U) << "a reply larger than the pipe's buffer";
  EXPECT_EQ(replies_.requests(), (std::vector<std::string>{"status", "metrics", "big"}));
  // The folder spelt in other letters is the same folder.
  std::string upper = folder_.str();
  // toupper() is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ControlPipe(upper).ask("status"), "reply to status\n");
  EXPECT_EQ(ControlPipe(folder_.str() + "\\other").ask("status"), std::nullopt)
      << "another folder has no instance";

  server.stop();
  EXPECT_EQ(client.ask("status"), std::nullopt) << "the pipe went with stop()";
}

TEST_F(ControlPipeTest, AnotherProgramsPipeOfTheNameFailsTheListen) {
  if (underWine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
  ControlPipe server(folder_.str());
  // Takes the name before the server does. The unlimited instance count leaves room for further
  // instances, so the refusal has to come from the name being in use already.
  const HANDLE squatter =
      ::CreateNamedPipeW(server.name().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  try {
    server.listen(replies_);
    ADD_FAILURE() << "listened on a pipe made by another";
  } catch (const std::runtime_error& failure) {
    // Searches for the fixed part of the message, because the rest of the pipe's name follows it.
    EXPECT_NE(
        std::string(failure.what()).find("cannot create the control pipe \\\\.\\pipe\\drennik-"),
        std::string::npos)
        << failure.what();
  }
  ::CloseHandle(squatter);
}

TEST_F(ControlPipeTest, ServesAtMostSixteenConnectionsAndDropsIdleOnes) {
  ControlPipe server(folder_.str());
  server.listen(replies_);
  std::vector<HANDLE> silent;
  for (int i = 0; i < asio_platform::RequestLimits::kMaxConnections; ++i) {
    silent.push_back(silentClient(server.name()));
    ASSERT_NE(silent.back(), INVALID_HANDLE_VALUE) << i << ": " << ::GetLastError();
  }
  // Gives the server time to offer one more instance if it were going to; without the pause the
  // next check could pass merely by being early.
  std::this_thread::sleep_for(200ms);
  // Waits 200 ms, far less than the 5 s after which idle connections are dropped, so no place
  // comes free during the attempt.
  EXPECT_EQ(silentClient(server.name(), 200), INVALID_HANDLE_VALUE) << "a seventeenth served";

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ControlPipe(folder_.str()).ask("status"), "reply to status\n");
  const auto waited = std::chrono::steady_clock::now() - asked;
  // The silent clients have been connected for some 400 ms when the clock starts, so the 5 s limit
  // frees a place after about 4.6 s. The lower bound of 4 s allows for that, and the upper one
  // leaves time for a slow machine.
  EXPECT_GT(waited, 4s) << "served beside sixteen others";
  EXPECT_LT(waited, 8s) << "the silent ones were not dropped after 5 s";
  for (const HANDLE pipe : silent) {
    char byte = 0;
    DWORD read = 0;
    // The handle is synchronous, so a connection still held open by the server would block this
    // read rather than fail it.
    EXPECT_FALSE(::ReadFile(pipe, &byte, 1, &read, nullptr)) << "closed by the server";
    ::CloseHandle(pipe);
  }
  EXPECT_EQ(replies_.requests(), std::vector<std::string>{"status"});
}

TEST_F(ControlPipeTest, StopWaitsForTheRequestThatRuns) {
  ControlPipe server(folder_.str());
  server.listen(replies_);
  auto entered = replies_.entered.get_future();
  // ask() blocks until the reply arrives, so it runs on a thread of its own while this one calls
  // stop().
  auto asked = std::async(std::launch::async, [&] {
    try {
      return ControlPipe(folder_.str()).ask("slow");
    } catch (const std::runtime_error&) {
      return std::optional<std::string>("unanswered");  // closed before the reply went out
    }
  });
  // Makes sure that the handler is inside its one-second sleep when stop() is called; otherwise
  // stop() could come before the request and prove nothing.
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  server.stop();
  EXPECT_TRUE(replies_.slowEnded) << "stop() returned while a request was answered";
  // Checked before get(), which has no time limit.
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready) << "the client was left hanging";
  const auto reply = asked.get();
  // Either outcome is right, since the connection may close before the finished reply is sent. An
  // empty optional equals neither text and fails.
  EXPECT_TRUE(reply == "reply to slow\n" || reply == "unanswered") << reply.value_or("no value");
}

// The ACEs of a security descriptor's DACL: their SIDs, each checked to
// allow everything; empty when it is not a protected DACL (one that would
// take ACEs of a parent).
std::vector<std::wstring> allowedIn(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // A null DACL grants everyone full access, so it must not pass for a list. It gives the empty
  // result, which matches none of the expected lists.
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0 ||
      !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    return {};
  }
  std::vector<std::wstring> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return {};
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // Allocated by the conversion below and released with LocalFree() in the same pass.
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &text);
    // An entry that denies, or that grants less than full access, gets a prefix, so the comparison
    // fails and its output shows which SID is at fault.
    const bool allowsAll =
        ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ace->Mask == FILE_ALL_ACCESS;
    sids.push_back(std::wstring(allowsAll ? L"" : L"(limited) ") + text);
    ::LocalFree(text);
  }
  return sids;
}

std::vector<std::wstring> allowedIn(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    // Returned as a list entry, so that a malformed string shows up in the failed comparison.
    return {L"(not a security descriptor)"};
  }
  // The SIDs are copied into strings here, so they outlive the descriptor freed next.
  std::vector<std::wstring> sids = allowedIn(descriptor);
  ::LocalFree(descriptor);
  return sids;
}

const std::wstring kSystem = L"S-1-5-18";
const std::wstring kAdministrators = L"S-1-5-32-544";

struct SecurityCase {
  const char* name;
  std::wstring account;
  std::vector<std::wstring> allowed;
};

// Lets GoogleTest print the case's name instead of the raw bytes of the structure.
void PrintTo(const SecurityCase& c, std::ostream* out) { *out << c.name; }

class ControlPipeSecurity : public testing::TestWithParam<SecurityCase> {};

TEST_P(ControlPipeSecurity, AllowsTheAccountLocalSystemAndTheAdministratorsAlone) {
  // The order counts as well. For an ordinary account the list has three SIDs, the account first;
  // when the account is Local System itself it has two, as that SID is not repeated.
  EXPECT_EQ(allowedIn(controlPipeSecurity(GetParam().account)), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, ControlPipeSecurity,
    testing::Values(SecurityCase{"user",
                                 L"S-1-5-21-1004336348-1177238915-682003330-1001",
                                 {L"S-1-5-21-1004336348-1177238915-682003330-1001", kSystem,
                                  kAdministrators}},
                    SecurityCase{"local_system", kSystem, {kSystem, kAdministrators}}),
    [](const auto& info) { return std::string(info.param.name); });

// Wine lets any process open the pipe, whatever its DACL; it keeps the
// DACL, which is read here through a client's handle: every instance of the
// pipe has it, the first and those made after.
TEST_F(ControlPipeTest, EveryInstanceOfThePipeCarriesThatSecurity) {
  const std::wstring account = currentAccountSid();
  // rfind() from position 0 can match at the start alone, so this is a prefix test.
  ASSERT_EQ(account.rfind(L"S-1-5-", 0), 0U);
  ControlPipe server(folder_.str());
  server.listen(replies_);
  for (int instance = 0; instance < 2; ++instance) {
    const HANDLE client = silentClient(server.name());
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Works on a client's handle because GENERIC_READ, which silentClient() asks for, includes the
    // right to read the DACL. The descriptor is allocated by the call and must be freed with
    // LocalFree().
    ASSERT_EQ(::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::vector<std::wstring> expected =
        account == kSystem ? std::vector<std::wstring>{kSystem, kAdministrators}
                           : std::vector<std::wstring>{account, kSystem, kAdministrators};
    EXPECT_EQ(allowedIn(descriptor), expected) << "instance " << instance;
    ::LocalFree(descriptor);
    ::CloseHandle(client);
  }
}

}  // namespace
}  // namespace drennik::win32
