/* Comparison receiver: level-triggered epoll, one registration a link and no
 * re-arm; per readiness one read of up to 1 MiB and one write.
 *   minimal_epoll ENDPOINTS FOLDER   (ends at SIGTERM or when every PBX closed) */
#define _GNU_SOURCE
#include <signal.h>
#include <sys/epoll.h>

#include "minimal_common.h"

int main(int argc, char** argv) {
  minimal_start(argc, argv);

  struct minimal_link* links;
  size_t open_links = minimal_connect_all(argv[1], argv[2], &links);
  size_t count = open_links;
  int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) minimal_die("epoll_create1");
  for (size_t i = 0; i < count; ++i) {
    struct epoll_event event;
    event.events = EPOLLIN;
    event.data.ptr = &links[i];
    if (epoll_ctl(poller, EPOLL_CTL_ADD, links[i].sock, &event) != 0) minimal_die("epoll_ctl");
  }
  static char buffer[CHUNK_MAX + 2];
  struct epoll_event ready[256];
  while (!minimal_stopping && open_links > 0) {
    int n = epoll_wait(poller, ready, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      minimal_die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      struct minimal_link* link = (struct minimal_link*)ready[i].data.ptr;
      ssize_t got = read(link->sock, buffer, CHUNK_MAX);
      if (got > 0) {
        minimal_chunk(link, buffer, (size_t)got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(poller, EPOLL_CTL_DEL, link->sock, NULL);
        close(link->sock);
        close(link->file);
        --open_links;
      }
    }
  }
  return 0;
}
