/* The reference side of bench_file_tools_write: per file the system calls of an atomic write
 * without a flush (a temporary sibling created exclusively, the bytes, close, one rename), in a
 * loop over COUNT files of SIZE bytes in FOLDER. Prints the seconds taken.
 *
 * With JOURNAL it also appends, per file, one history line to that file, which it keeps open
 * for appending: the record the program's file history journals for a new file (same keys,
 * this file's path, so the same size), in one write per file as the program makes it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s FOLDER COUNT SIZE [JOURNAL]\n", argv[0]);
    return 2;
  }
  const long count = strtol(argv[2], NULL, 10);
  const size_t size = (size_t)strtoul(argv[3], NULL, 10);
  char* body = malloc(size);
  if (!body) return 1;
  memset(body, 'x', size);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int dir = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    perror("open");
    return 1;
  }
  int journal = -1;
  if (argc == 5) {
    journal = open(argv[4], O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (journal < 0) {
      perror(argv[4]);
      return 1;
    }
  }
  const long pid = (long)getpid();
  for (long i = 0; i < count; ++i) {
    char name[64], temp[96];
    snprintf(name, sizeof name, "f%05ld.txt", i);
    snprintf(temp, sizeof temp, ".tmp-%05ld-0123456789abcdef0123456789abcdef", i);
    if (journal >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      const long long ms = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
      char line[8192];
      const int n = snprintf(line, sizeof line,
                             "{\"id\":\"%lld-%ld-%ld\",\"kind\":\"backup\",\"path\":\"%s/%s\",\"name\":\"%s\","
                             "\"operation\":\"writeFile\",\"atMs\":%lld,\"attribution\":null,\"isDir\":false,"
                             "\"size\":0,\"existedBefore\":false,\"movedFrom\":null,\"blob\":null,\"note\":null,"
                             "\"afterSha256\":null,\"undoGroup\":null}\n",
                             ms, pid, i, argv[1], name, name, ms);
      if (n <= 0 || (size_t)n >= sizeof line || write(journal, line, (size_t)n) != n) {
        perror(argv[4]);
        return 1;
      }
    }
    int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, body, size) != (ssize_t)size || close(fd) != 0 ||
        renameat(dir, temp, dir, name) != 0) {
      perror(name);
      return 1;
    }
  }
  if (journal >= 0) close(journal);
  close(dir);
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%.6f\n", (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
  free(body);
  return 0;
}
