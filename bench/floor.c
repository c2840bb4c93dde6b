/* The floor under the idle agent's CPU figure: the system work an idle agent
 * cannot avoid, and nothing else. Every 5 s it reads the same /proc files the
 * host collectors read (open, read to the end, close) and asks statvfs about
 * "/", then sleeps to the next 5 s mark. bench/footprint runs it beside the
 * agent in the same window; what the agent spends above it is its own cost
 * (parsing, the window, deliveries, the watcher, the tick machinery). */
#include <fcntl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static void read_whole(const char *path) {
  char buf[8192];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

int main(void) {
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    struct statvfs st;
    read_whole("/proc/uptime");
    read_whole("/proc/stat");
    read_whole("/proc/meminfo");
    (void)statvfs("/", &st);
    read_whole("/proc/loadavg");
    next.tv_sec += 5;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0) {
    }
  }
}
