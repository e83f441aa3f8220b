// Starts one child process that exits at once, waits for it, and exits: beside the empty
// program, the cost of the one supervised child that a self-check run starts.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

int main() {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(0);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 ? 0 : 1;
}
