/*
 * Prepares the process and builds the POSIX pieces of the program as one object, which hands them
 * out together as a Platform. The executable's path is resolved first, and the runtime folder, the
 * service control and the account derive from it. The functions at the end give callers these
 * pieces through the general interfaces. Preparation is a call of its own, which the constructor
 * does not make.
 */
#include "platform/posix/posix_platform.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

#include "platform/posix/runtime_folder.h"
#include "platform/posix/systemd_unit.h"

namespace drennik::posix {

namespace {

std::vector<std::string> argumentsOf(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // A string must not be built from null, so an unset variable reads as empty, just like one set
  // to nothing.
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges: 1024 of 4096
    // becomes 4096.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the soft limit stays otherwise
  }
}

// Members are built in the order of their declaration, not of this list: process_ must stay
// declared before the members that take its paths, and systemd_ before account_, which needs the
// unit folder.
PosixPlatform::PosixPlatform(EventThread& eventThread, int argc, char** argv,
                             const std::string& serviceName, const std::string& displayName)
    : process_(PosixProcessInfo::currentExecutable(), argumentsOf(argc, argv),
               runtimeFolderOf(programFolderOf(PosixProcessInfo::currentExecutable()),
                               environmentValue("RUNTIME_DIRECTORY"))),
      fileSyncs_(eventThread, files_),
      folderWatch_(eventThread),
      desktop_(eventThread),
      serviceControl_(systemd_, eventThread,
                      SystemdSettings{serviceName, displayName, process_.executablePath(),
                                      environmentValue("NOTIFY_SOCKET")}),
      account_(systemd_.unitFolder() + "/" + serviceName + ".service", process_.executablePath()),
      control_(eventThread, process_.runtimeFolder()) {}

// The view holds pointers into this object, so it must not be used after the platform is gone.
Platform PosixPlatform::view(SocketFactory& sockets, EventLoop& loop) {
  return Platform{serviceControl_, sockets,  loop,      clock_,      files_,    folderWatch_,
                  desktop_,        process_, &control_, &fileSyncs_, &account_, &statusEndpoint_};
}

}  // namespace drennik::posix

namespace drennik {

void prepareNativeProcess() { posix::prepareProcess(); }

std::unique_ptr<NativePlatform> makeNativePlatform(EventThread& eventThread, int argc, char** argv,
                                                   const std::string& serviceName,
                                                   const std::string& displayName) {
  return std::make_unique<posix::PosixPlatform>(eventThread, argc, argv, serviceName, displayName);
}

std::unique_ptr<FileSystem> makeNativeFileSystem() {
  return std::make_unique<posix::PosixFileSystem>();
}

}  // namespace drennik
