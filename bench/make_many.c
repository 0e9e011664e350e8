/* make_many: a tree of COUNT files for bench/scale.sh, fast enough for ten million of them.

       make_many DIR COUNT empty|small|half

   100 files a directory, DIR/d<top>/d<leaf>/f<n> with 100 leaves a top directory. Small files
   hold 8 to 200 bytes: an 8-byte key, then bytes made from it; the last tenth of the files
   repeat the keys of the first files, so a tenth of them are copies; with half, the last half
   do, so half of them are copies (groups of two). DIR must not exist. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void fail(const char *what, const char *name) {
  fprintf(stderr, "make_many: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[3], "empty") != 0 && strcmp(argv[3], "small") != 0 &&
                    strcmp(argv[3], "half") != 0)) {
    fprintf(stderr, "usage: make_many DIR COUNT empty|small|half\n");
    return 2;
  }
  const char *root = argv[1];
  char *end = NULL;
  const long long count = strtoll(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || count < 1) {
    fprintf(stderr, "make_many: COUNT must be a number of files, 1 or more: %s\n", argv[2]);
    return 2;
  }
  const int small = strcmp(argv[3], "empty") != 0;
  const long long copies = strcmp(argv[3], "half") == 0 ? count / 2 : count / 10;
  if (mkdir(root, 0755) != 0) fail("mkdir", root);
  int rootFd = open(root, O_RDONLY | O_DIRECTORY);
  if (rootFd < 0) fail("open", root);
  int topFd = -1, leafFd = -1;
  char name[64];
  unsigned char data[208];
  for (long long i = 0; i < count; i++) {
    if (i % 10000 == 0) {
      if (topFd >= 0) close(topFd);
      snprintf(name, sizeof name, "d%05lld", i / 10000);
      if (mkdirat(rootFd, name, 0755) != 0) fail("mkdir", name);
      topFd = openat(rootFd, name, O_RDONLY | O_DIRECTORY);
      if (topFd < 0) fail("open", name);
    }
    if (i % 100 == 0) {
      if (leafFd >= 0) close(leafFd);
      snprintf(name, sizeof name, "d%03lld", i / 100 % 100);
      if (mkdirat(topFd, name, 0755) != 0) fail("mkdir", name);
      leafFd = openat(topFd, name, O_RDONLY | O_DIRECTORY);
      if (leafFd < 0) fail("open", name);
    }
    snprintf(name, sizeof name, "f%02lld", i % 100);
    int fd = openat(leafFd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) fail("create", name);
    if (small) {
      const unsigned long long key =
          (unsigned long long)(i >= count - copies ? i - (count - copies) : i);
      const size_t size = 8 + (size_t)(key % 193);
      memcpy(data, &key, 8);
      for (size_t j = 0; j < size - 8; j++) data[8 + j] = (unsigned char)((key * 31 + j) & 255);
      if (write(fd, data, size) != (ssize_t)size) fail("write", name);
    }
    if (close(fd) != 0) fail("close", name);
  }
  return 0;
}
