#include "platform/posix/systemd_unit.h"

#include <cstddef>

namespace drennik::posix {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::optional<std::string> quoteExecPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || !isValidUtf8(path)) return std::nullopt;
  std::string quoted = "\"";
  for (const char c : path) {
    if (isControl(c) || c == '"' || c == '\'' || c == '\\') return std::nullopt;
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string escapeUnitText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (isControl(c)) {
      escaped += ' ';
      continue;
    }
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

std::string programFolderOf(const std::string& executablePath) {
  const auto slash = executablePath.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return executablePath.substr(0, slash);
}

namespace {

bool isBelow(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

}  // namespace

std::optional<std::string> serviceUnitText(const std::string& description,
                                           const std::string& executablePath,
                                           const std::string& serviceUser) {
  const auto execStart = quoteExecPath(executablePath);
  if (!execStart) return std::nullopt;
  const std::string folder = programFolderOf(executablePath);
  const std::string quotedFolder = *quoteExecPath(folder);
  // The packaged layout: root owns the program and the INI file, the
  // service's user writes only the folders systemd makes for it (the
  // program folder's links data, drennik.log and run lead there). The
  // billing group is the service's group: it reads and takes the finished
  // files.
  const std::string name = escapeUnitText(serviceUser);
  const std::string writable =
      serviceUser.empty() ? "ReadWritePaths=" + quotedFolder + "\n"
                          : "User=" + name + "\nGroup=" + name + "\nStateDirectory=" + name +
                                "\nStateDirectoryMode=0750\nLogsDirectory=" + name +
                                "\nLogsDirectoryMode=0750\nRuntimeDirectory=" + name +
                                "\nRuntimeDirectoryMode=0755\nReadWritePaths=/var/lib/" + name +
                                " /var/log/" + name + " /run/" + name + "\n";
  // A program folder under the home folders is reachable only while they
  // are; one under /tmp only while the temporary folder is the host's.
  const bool inHome =
      isBelow(folder, "/home") || isBelow(folder, "/root") || isBelow(folder, "/run/user");
  const bool inTmp = isBelow(folder, "/tmp") || isBelow(folder, "/var/tmp");
  // The start limit keeps a service that cannot start (a missing INI file)
  // from being restarted for ever. Restart=always restarts a process that a
  // signal ended too, SIGHUP and SIGTERM from outside included; a stop by
  // systemctl is never undone. The ticks feed the watchdog every second;
  // its time leaves room for a rotation of thousands of files, each synced.
  // The open-file limit holds a socket and a file for each of 32,767 links,
  // and a margin.
  return "[Unit]\n"
         "Description=" +
         escapeUnitText(description) +
         "\n"
         "Documentation=man:drennik(8)\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "StartLimitIntervalSec=300\n"
         "StartLimitBurst=5\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         *execStart +
         "\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "WatchdogSec=120\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "LimitNOFILE=65600\n"
         // Ticket files and the log are not for every user of the host.
         "UMask=0027\n"
         // The program writes its data, log, lock and control socket (in its
         // own folder, or where the packaged layout's links lead) and talks
         // TCP to the PBXs and datagrams to journald and systemd; it needs
         // nothing else of the host.
         "ProtectSystem=strict\n" +
         writable + "ProtectHome=" + (inHome ? "read-only" : "yes") + "\n" +
         (inTmp ? "" : "PrivateTmp=yes\n") +
         "PrivateDevices=yes\n"
         "PrivateMounts=yes\n"
         "PrivateUsers=yes\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         // A call left out by mistake fails instead of killing the collector.
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace drennik::posix
