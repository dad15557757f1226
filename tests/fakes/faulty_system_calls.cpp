/*
 * Decides whether a file system call fails, is cut short or goes ahead, from the injected faults
 * and a modelled disk of limited room. The platform overrides look up a descriptor's path, ask for
 * the verdict before the real call and report size changes through resized. Fault counters, room
 * and errors owed to descriptors change with the calls, so the order of calls decides the outcome.
 */
#include "fakes/faulty_system_calls.h"

#include <algorithm>
#include <iterator>

namespace drennik::fakes {

std::vector<std::string> FaultySystemCalls::journalOf(const std::string& part) const {
  std::vector<std::string> lines;
  std::copy_if(journal.begin(), journal.end(), std::back_inserter(lines),
               [&](const std::string& line) { return line.find(part) != std::string::npos; });
  return lines;
}

int FaultySystemCalls::injected(const std::string& call, const std::string& path,
                                std::size_t* partial) {
  // The first armed fault that matches ends the search, so later ones are not counted down by that
  // call. With after 2 and times 1, two calls pass, the third fails and the rest pass.
  for (Fault& fault : faults_) {
    if (fault.call != call || path.find(fault.path) == std::string::npos) continue;
    if (fault.after > 0) {
      --fault.after;
      continue;
    }
    if (fault.times == 0) continue;
    if (fault.times > 0) --fault.times;
    if (partial != nullptr) *partial = fault.partial;
    return fault.error;
  }
  return 0;
}

std::string FaultySystemCalls::pathOf(Descriptor fd) const {
  const auto found = paths_.find(fd);
  return found == paths_.end() ? "unknown descriptor" : found->second;
}

int FaultySystemCalls::plannedWrite(Descriptor fd, const std::string& path, std::size_t& size) {
  const auto pending = failNextWrite_.find(fd);
  if (pending != failNextWrite_.end()) {
    const int error = pending->second;
    failNextWrite_.erase(pending);
    return error;
  }
  std::size_t partial = 0;
  const int error = injected("write", path, &partial);
  if (error == 0) {
    const std::size_t wanted = size;
    if (const int full = roomFor(path, size)) return full;
    // With 10 bytes of room, a write of 15 is cut to 10 and the descriptor's next write fails with
    // ENOSPC, even if room was added meanwhile.
    if (size < wanted) failNextWrite_[fd] = ENOSPC;
    resized(path, 0, size);
    return 0;
  }
  // At least one byte is held back: partial 9 on a write of 7 gives 6. A cut to 0 fails at once.
  partial = std::min(partial, size > 0 ? size - 1 : 0);
  if (partial == 0) return error;
  failNextWrite_[fd] = error;
  size = partial;
  return 0;
}

int FaultySystemCalls::roomFor(const std::string& path, std::size_t& size) {
  if (!onDisk(path) || size <= *diskRoom_) return 0;
  if (*diskRoom_ == 0) return ENOSPC;
  size = static_cast<std::size_t>(*diskRoom_);
  return 0;
}

void FaultySystemCalls::resized(const std::string& path, std::uint64_t before,
                                std::uint64_t after) {
  if (!onDisk(path)) return;
  *diskRoom_ = after > before ? *diskRoom_ - std::min(*diskRoom_, after - before)
                              : *diskRoom_ + (before - after);
}

std::string FaultySystemCalls::writeLine(const std::string& path, std::size_t size) const {
  return "write " + shown(path) + " " + std::to_string(size);
}

std::string FaultySystemCalls::released(Descriptor fd) {
  std::string path = pathOf(fd);
  paths_.erase(fd);
  // The system reuses descriptor values, so a failure still owed must not reach the next file
  // opened.
  failNextWrite_.erase(fd);
  return path;
}

std::string FaultySystemCalls::shown(const std::string& path) const {
  std::string rest = path;
  if (!root.empty() && rest.starts_with(root)) {
    rest = rest.substr(root.size());
    if (rest.starts_with("/") || rest.starts_with("\\")) rest = rest.substr(1);
  }
  // Shown alike on every system.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return rest;
}

}  // namespace drennik::fakes
