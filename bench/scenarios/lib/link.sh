# Sourced by the bench scenarios: a link with a fixed delay each way between two
# network namespaces, TCP end to end. Needs root.
#
# The link: a tun device in each namespace, joined by a small program (compiled
# here from the C below) that holds every packet for the delay before passing it
# on, in each direction (the kernel here has no netem queueing discipline; where it
# has, `tc qdisc add dev … netem delay 25ms` on a veth pair does the same). The
# collector only sends plain http to a loopback host, so the server keeps its
# 127.0.0.1 and the client side is 127.0.0.2: each namespace has only its own
# address on lo, the other's is routed over the tun device, and route_localnet lets
# loopback addresses cross it. MTU 1500, no offloads: every segment is a packet.
#
# start_link WHO DIR DELAY_MS (each way; fractions such as 12.5 allowed): compiles
# the delayer into DIR, makes the two namespaces and starts the delayer; sets
# link_server_ns, link_client_ns and link_pid. stop_link: stops the delayer and removes the namespaces (call it on
# exit; safe when start_link never ran or failed half way).

link_server_ns= link_client_ns= link_pid=

# One side: lo with its own loopback address only, the tun device (a long queue,
# so that bursts wait rather than drop), the other side's address routed over it.
link_side() {  # namespace, own address, peer address
  local ns=$1 run="ip netns exec $1"
  ip netns add "$ns"
  $run ip tuntap add dev orvo-link mode tun
  $run sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.orvo-link.route_localnet=1
  $run ip link set lo up
  $run ip addr del 127.0.0.1/8 dev lo
  $run ip addr add "$2/32" dev lo
  $run ip link set orvo-link mtu 1500 txqueuelen 20000 up
  $run ip route add "$3/32" dev orvo-link src "$2"
}

start_link() {
  local who=$1 work=$2 delay=$3
  [ "$(id -u)" = 0 ] || { echo "$who: needs root (network namespaces)" >&2; exit 1; }
  cat >"$work/link_delay.c" <<'C'
/* Holds every packet between two tun devices (in two network namespaces) for a
 * fixed time in each direction. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

enum { RING = 64 << 20, MAXPKT = 65536 };
struct pkt { long long due; unsigned len; };
struct dir { int in, out; unsigned char *ring; size_t head, tail; unsigned long long dropped; };

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int open_tun(const char *netns, const char *name) {
    int ns = open(netns, O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) { perror(netns); exit(1); }
    close(ns);
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    r.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &r) != 0) { perror(name); exit(1); }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

/* Packets wait back to back in a ring (a header, then the bytes); one that would
 * not fit before the ring's end starts again at its beginning. A full ring drops. */
static void push(struct dir *d, const unsigned char *p, unsigned n, long long due) {
    size_t at = d->tail % RING, need = sizeof(struct pkt) + n;
    if (at + need > RING) need += RING - at;
    if (d->tail - d->head + need > RING) { d->dropped++; return; }
    if (at + sizeof(struct pkt) + n > RING) {
        struct pkt skip = { -1, (unsigned)(RING - at) };
        if (RING - at >= sizeof skip) memcpy(d->ring + at, &skip, sizeof skip);
        d->tail += RING - at;
        at = 0;
    }
    struct pkt h = { due, n };
    memcpy(d->ring + at, &h, sizeof h);
    memcpy(d->ring + at + sizeof h, p, n);
    d->tail += sizeof h + n;
}

/* Passes on what is due; gives the time of the next packet, or -1. */
static long long release(struct dir *d, long long t) {
    while (d->head != d->tail) {
        size_t at = d->head % RING;
        if (RING - at < sizeof(struct pkt)) { d->head += RING - at; continue; }
        struct pkt h;
        memcpy(&h, d->ring + at, sizeof h);
        if (h.due < 0) { d->head += h.len; continue; }
        if (h.due > t) return h.due;
        if (write(d->out, d->ring + at + sizeof h, h.len) < 0 && errno != EAGAIN && errno != ENOBUFS) {
            perror("write");
            exit(1);
        }
        d->head += sizeof h + h.len;
    }
    return -1;
}

static volatile sig_atomic_t stop;
static void on_signal(int s) { (void)s; stop = 1; }

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: link_delay DELAY_MS NETNS_A TUN_A NETNS_B TUN_B\n");
        return 2;
    }
    long long delay = (long long)(strtod(argv[1], NULL) * 1e6); /* milliseconds, fractions allowed */
    int a = open_tun(argv[2], argv[3]);
    int b = open_tun(argv[4], argv[5]);
    struct dir dirs[2] = { { a, b, malloc(RING), 0, 0, 0 }, { b, a, malloc(RING), 0, 0, 0 } };
    if (!dirs[0].ring || !dirs[1].ring) return 1;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    static unsigned char buf[MAXPKT];
    puts("ready");
    fflush(stdout);
    while (!stop) {
        long long t = now_ns(), next = -1;
        for (int i = 0; i < 2; i++) {
            long long n = release(&dirs[i], t);
            if (n >= 0 && (next < 0 || n < next)) next = n;
        }
        struct pollfd fds[2] = { { a, POLLIN, 0 }, { b, POLLIN, 0 } };
        struct timespec wait = { 1, 0 };
        if (next >= 0) {
            long long w = next - now_ns();
            if (w < 0) w = 0;
            wait.tv_sec = w / 1000000000LL;
            wait.tv_nsec = w % 1000000000LL;
        }
        if (ppoll(fds, 2, &wait, NULL) < 0 && errno != EINTR) { perror("ppoll"); return 1; }
        for (int i = 0; i < 2; i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            for (int k = 0; k < 256; k++) {
                ssize_t n = read(dirs[i].in, buf, sizeof buf);
                if (n <= 0) break;
                push(&dirs[i], buf, (unsigned)n, now_ns() + delay);
            }
        }
    }
    fprintf(stderr, "link_delay: %llu and %llu packets dropped (queue full)\n", dirs[0].dropped, dirs[1].dropped);
    return 0;
}
C
  cc -O2 -Wall -Wextra -o "$work/link_delay" "$work/link_delay.c"
  link_server_ns=orvo-link-server-$$
  link_client_ns=orvo-link-client-$$
  link_side "$link_server_ns" 127.0.0.1 127.0.0.2
  link_side "$link_client_ns" 127.0.0.2 127.0.0.1
  local up=0
  start_ready "$work/link.ready" 50 \
    "$work/link_delay" "$delay" "/var/run/netns/$link_client_ns" orvo-link "/var/run/netns/$link_server_ns" orvo-link || up=$?
  link_pid=$started_pid
  [ "$up" = 0 ] || { echo "$who: the link did not come up" >&2; exit 1; }
  echo "$who: link up, ${delay} ms each way"
}

stop_link() {
  stop_started "$link_pid"
  [ -z "$link_server_ns" ] || ip netns del "$link_server_ns" 2>/dev/null || true
  [ -z "$link_client_ns" ] || ip netns del "$link_client_ns" 2>/dev/null || true
}
