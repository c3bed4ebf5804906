// Runs a program whose kernel refuses one network call: the listeners' failure paths
// for a socket that cannot be created or a bound socket that cannot listen, which a
// test cannot otherwise bring about on demand. The refusal is a seccomp filter, so it
// holds across exec and under the sanitizers.
//
//   refuse_syscall socket|listen PROGRAM ARGS...
//
// socket: every IPv4 or IPv6 socket() fails with EMFILE; listen: every listen() fails
// with EADDRINUSE.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[1], "socket") != 0 && strcmp(argv[1], "listen") != 0)) {
        fprintf(stderr, "usage: refuse_syscall socket|listen PROGRAM ARGS...\n");
        return 2;
    }
    const bool sock = argv[1][0] == 's';
    const unsigned nr = sock ? SYS_socket : SYS_listen;
    const unsigned err = sock ? EMFILE : EADDRINUSE;
    // Other architectures' calls pass: the numbers are this one's.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 5),
        // listen: refused whatever its arguments; socket: only for AF_INET and AF_INET6.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, sock ? SECCOMP_RET_ALLOW : (SECCOMP_RET_ERRNO | err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | err),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        perror("refuse_syscall: seccomp");
        return 126;
    }
    execv(argv[2], argv + 2);
    perror("refuse_syscall: exec");
    return 127;
}
