/* The collector's work at its plainest, shared by the comparison receivers
 * of bench/copy_limit_bench.py: connect to every PBX named, run the
 * simulator's handshake, then per chunk read cut the keep-alive requests out
 * (answered with TEST_RSP) and append the chunk and CR LF to one file a link.
 * Compiles as C and as C++. No error recovery: a benchmark that fails stops. */
#ifndef MINIMAL_COMMON_H
#define MINIMAL_COMMON_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define CHUNK_MAX (1u << 20)

static const char kOnConnect[] = {0x00, 0x01, 0x53};
static const char kProceed[] = {0x00, 0x01, 0x50};
static const char kInitReq[] = {0x00, 0x02, 0x00, 0x00};
static const char kInitRsp[] = {0x00, 0x03, 0x01, 0x00, 0x01};
static const char kTestReq[] = {0x00, 0x08, 'T', 'E', 'S', 'T', '_', 'R', 'E', 'Q'};
static const char kTestRsp[] = {0x00, 0x08, 'T', 'E', 'S', 'T', '_', 'R', 'S', 'P'};

struct minimal_link {
  int sock;
  int file;
};

// Set by SIGTERM: the receivers' loops end and the program exits.
static volatile sig_atomic_t minimal_stopping = 0;
static inline void minimal_on_term(int signal_number) {
  (void)signal_number;
  minimal_stopping = 1;
}

// The receivers' common start: their two arguments, and SIGTERM caught.
static inline void minimal_start(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ENDPOINTS FOLDER\n", argv[0]);
    exit(2);
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = minimal_on_term;
  sigaction(SIGTERM, &action, NULL);
}

static void minimal_die(const char* what) {
  perror(what);
  exit(1);
}

static void minimal_send_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      minimal_die("write");
    }
    bytes += n;
    size -= (size_t)n;
  }
}

/* One record: the chunk with its keep-alive requests cut out, and CR LF.
 * `data` has room for two bytes past `size`. The memchr for the frame's
 * zero byte is the whole cost for ticket text, which holds none. */
static void minimal_chunk(struct minimal_link* link, char* data, size_t size) {
  if (memchr(data, 0x00, size) != NULL) {
    size_t kept = 0, at = 0;
    int cut = 0;
    while (at < size) {
      if (size - at >= sizeof kTestReq && memcmp(data + at, kTestReq, sizeof kTestReq) == 0) {
        at += sizeof kTestReq;
        cut = 1;
        continue;
      }
      data[kept++] = data[at++];
    }
    size = kept;
    if (cut) minimal_send_all(link->sock, kTestRsp, sizeof kTestRsp);
  }
  if (size == 0) return;
  data[size] = '\r';
  data[size + 1] = '\n';
  minimal_send_all(link->file, data, size + 2);
}

/* Reads from a blocking socket until `want` stands in what was read; what
 * follows it is left in buf[*rest_at, *got). */
static void minimal_await(int fd, const char* want, size_t size, char* buf, size_t* got,
                          size_t* rest_at) {
  for (;;) {
    void* found = memmem(buf, *got, want, size);
    if (found != NULL) {
      *rest_at = (size_t)((char*)found - buf) + size;
      return;
    }
    ssize_t n = read(fd, buf + *got, 4096 - *got);
    if (n <= 0) minimal_die("handshake read");
    *got += (size_t)n;
  }
}

/* The endpoints file: one "host port" a line. Every link connected, its
 * handshake run (blocking, before the measured stream), its socket left
 * non-blocking and its file `folder`/N.out opened for append. Returns the
 * count of links. */
static size_t minimal_connect_all(const char* endpoints, const char* folder,
                                  struct minimal_link** links_out) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  FILE* list = fopen(endpoints, "r");
  if (list == NULL) minimal_die(endpoints);
  size_t count = 0, room = 1024;
  struct minimal_link* links = (struct minimal_link*)malloc(room * sizeof *links);
  char host[256];
  int port;
  static char buf[4096 + 2];
  while (fscanf(list, "%255s %d", host, &port) == 2) {
    if (count == room) {
      room *= 2;
      links = (struct minimal_link*)realloc(links, room * sizeof *links);
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    if (inet_pton(AF_INET, host, &to.sin_addr) != 1) minimal_die("address");
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) minimal_die("socket");
    if (connect(sock, (struct sockaddr*)&to, sizeof to) != 0) minimal_die("connect");
    char path[4096];
    snprintf(path, sizeof path, "%s/%zu.out", folder, count + 1);
    int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0) minimal_die(path);
    struct minimal_link* link = &links[count++];
    link->sock = sock;
    link->file = file;

    size_t got = 0, rest = 0;
    minimal_send_all(sock, kOnConnect, sizeof kOnConnect);
    minimal_await(sock, kProceed, sizeof kProceed, buf, &got, &rest);
    memmove(buf, buf + rest, got - rest);
    got -= rest;
    minimal_send_all(sock, kInitReq, sizeof kInitReq);
    minimal_await(sock, kInitRsp, sizeof kInitRsp, buf, &got, &rest);
    /* Tickets may follow the INIT_RSP in the same read. */
    if (got > rest) {
      memmove(buf, buf + rest, got - rest);
      minimal_chunk(link, buf, got - rest);
    }
    if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) minimal_die("fcntl");
  }
  fclose(list);
  /* The benchmark measures from here on. */
  printf("ready %zu\n", count);
  fflush(stdout);
  *links_out = links;
  return count;
}

#endif
