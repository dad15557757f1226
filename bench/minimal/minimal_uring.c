/* Comparison receiver: io_uring, one multishot receive a link into a ring of
 * provided buffers, and write(2) of each chunk and CR LF. Exits with 3 when
 * io_uring cannot be set up here (disabled, or too old a kernel), so that
 * the benchmark leaves it out.
 *   minimal_uring ENDPOINTS FOLDER   (ends at SIGTERM or when every PBX closed) */
#define _GNU_SOURCE
#include <liburing.h>
#include <signal.h>
#include <sys/mman.h>

#include "minimal_common.h"

enum { kBuffers = 4096, kBufferBytes = 16384, kStride = kBufferBytes + 16, kGroup = 1 };

static struct io_uring ring;
static struct io_uring_buf_ring* buffers;
static char* storage;

static void arm(struct minimal_link* link) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == NULL) {
    io_uring_submit(&ring);
    sqe = io_uring_get_sqe(&ring);
  }
  io_uring_prep_recv_multishot(sqe, link->sock, NULL, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kGroup;
  io_uring_sqe_set_data(sqe, link);
}

static void give_back(unsigned id) {
  io_uring_buf_ring_add(buffers, storage + (size_t)id * kStride, kBufferBytes, (unsigned short)id,
                        io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(buffers, 1);
}

int main(int argc, char** argv) {
  minimal_start(argc, argv);

  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = 65536;
  if (io_uring_queue_init_params(4096, &ring, &params) != 0) {
    fprintf(stderr, "io_uring is not available here\n");
    return 3;
  }
  size_t ring_bytes = kBuffers * sizeof(struct io_uring_buf);
  buffers = (struct io_uring_buf_ring*)mmap(NULL, ring_bytes, PROT_READ | PROT_WRITE,
                                            MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (buffers == MAP_FAILED) minimal_die("mmap");
  struct io_uring_buf_reg reg;
  memset(&reg, 0, sizeof reg);
  reg.ring_addr = (unsigned long)buffers;
  reg.ring_entries = kBuffers;
  reg.bgid = kGroup;
  if (io_uring_register_buf_ring(&ring, &reg, 0) != 0) {
    fprintf(stderr, "io_uring provided buffer rings are not available here\n");
    return 3;
  }
  io_uring_buf_ring_init(buffers);
  storage = (char*)malloc((size_t)kBuffers * kStride);
  for (unsigned id = 0; id < kBuffers; ++id) give_back(id);

  struct minimal_link* links;
  size_t open_links = minimal_connect_all(argv[1], argv[2], &links);
  for (size_t i = 0; i < open_links; ++i) arm(&links[i]);
  while (!minimal_stopping && open_links > 0) {
    io_uring_submit_and_wait(&ring, 1);
    struct io_uring_cqe* cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      struct minimal_link* link = (struct minimal_link*)io_uring_cqe_get_data(cqe);
      if (cqe->res > 0) {
        unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
        minimal_chunk(link, storage + (size_t)id * kStride, (size_t)cqe->res);
        give_back(id);
        /* A multishot receive ends when the ring ran out of buffers. */
        if (!(cqe->flags & IORING_CQE_F_MORE)) arm(link);
      } else if (cqe->res == -ENOBUFS || cqe->res == -EINTR) {
        arm(link);
      } else {
        close(link->sock);
        close(link->file);
        --open_links;
      }
    }
    io_uring_cq_advance(&ring, seen);
  }
  return 0;
}
