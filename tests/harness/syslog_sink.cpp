// syslog-sink FILE [SOCKET]: receives syslog datagrams at SOCKET (default
// /dev/log) and appends each as one raw line to FILE until terminated.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: syslog-sink FILE [SOCKET]\n");
        return 2;
    }
    const char *path = argc > 2 ? argv[2] : "/dev/log";
    // A leftover socket file would make bind fail, so it is removed first.
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        perror("syslog-sink: bind");
        return 1;
    }
    chmod(path, 0666);
    // The output file opens for appending, keeping the lines of an earlier run.
    FILE *out = fopen(argv[1], "a");
    if (!out) {
        perror("syslog-sink: open");
        return 1;
    }
    for (;;) {
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        while (n > 0 && buf[n - 1] == '\n') --n;
        fwrite(buf, 1, size_t(n), out);
        fputc('\n', out);
        // Flushing after each line lets a test read the file while the sink keeps running.
        fflush(out);
    }
}
