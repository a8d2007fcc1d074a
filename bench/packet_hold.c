/* Holds every packet of an NFQUEUE queue for a fixed time before letting it go, and counts what passes:
 * the shaped benchmark's stand-in for a line with a round trip (bench/compare_engine.sh --shaped).
 *
 *   qm_packet_hold QUEUE HOLD_MS SERVER_PORT STATS_FILE
 *
 * Packets leave in the order they came, each HOLD_MS after it arrived. Counted per server port: TCP
 * payload bytes from the server and to it, and connections opened to it (SYN without ACK). SIGUSR1
 * writes "down_payload_bytes up_payload_bytes connections packets" to STATS_FILE (written to a
 * temporary name, then renamed); SIGTERM and SIGINT end the program after letting every held packet go.
 * Meant to run inside a private network namespace only. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#define COPY_BYTES 128 /* enough for the IP and TCP headers */

struct held {
    uint32_t id;
    int64_t due_ns;
};

static struct held* ring;
static size_t ring_size, ring_head, ring_count;
static int64_t hold_ns;
static uint16_t server_port;
static uint64_t down_bytes, up_bytes, connections, packets;
static volatile sig_atomic_t stats_wanted, stop_wanted;

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void on_signal(int sig)
{
    if (sig == SIGUSR1)
        stats_wanted = 1;
    else
        stop_wanted = 1;
}

static void count(const unsigned char* p, int length)
{
    if (length < 20 || (p[0] >> 4) != 4 || p[9] != 6 /* TCP */)
        return;
    unsigned ip_header = (unsigned)(p[0] & 0x0f) * 4;
    unsigned total = ((unsigned)p[2] << 8) | p[3];
    if ((unsigned)length < ip_header + 20 || total < ip_header + 20)
        return;
    const unsigned char* tcp = p + ip_header;
    uint16_t source = (uint16_t)((tcp[0] << 8) | tcp[1]);
    uint16_t dest = (uint16_t)((tcp[2] << 8) | tcp[3]);
    unsigned tcp_header = (unsigned)(tcp[12] >> 4) * 4;
    unsigned payload = total > ip_header + tcp_header ? total - ip_header - tcp_header : 0;
    if (source == server_port)
        down_bytes += payload;
    if (dest == server_port) {
        up_bytes += payload;
        if ((tcp[13] & 0x02) && !(tcp[13] & 0x10))
            ++connections;
    }
}

static int on_packet(struct nfq_q_handle* queue, struct nfgenmsg* message, struct nfq_data* data, void* user)
{
    (void)message;
    (void)user;
    struct nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (!header)
        return 0;
    uint32_t id = ntohl(header->packet_id);
    unsigned char* payload = NULL;
    int length = nfq_get_payload(data, &payload);
    if (length > 0)
        count(payload, length);
    ++packets;
    if (ring_count == ring_size) /* full: this one goes at once rather than be lost */
        return nfq_set_verdict(queue, id, NF_ACCEPT, 0, NULL);
    ring[(ring_head + ring_count) % ring_size] = (struct held){id, now_ns() + hold_ns};
    ++ring_count;
    return 0;
}

static void release_due(struct nfq_q_handle* queue, int64_t now, int all)
{
    while (ring_count && (all || ring[ring_head].due_ns <= now)) {
        nfq_set_verdict(queue, ring[ring_head].id, NF_ACCEPT, 0, NULL);
        ring_head = (ring_head + 1) % ring_size;
        --ring_count;
    }
}

static void write_stats(const char* path)
{
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE* out = fopen(temporary, "w");
    if (!out)
        return;
    fprintf(out, "%llu %llu %llu %llu\n", (unsigned long long)down_bytes, (unsigned long long)up_bytes,
            (unsigned long long)connections, (unsigned long long)packets);
    if (fclose(out) == 0)
        rename(temporary, path);
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s QUEUE HOLD_MS SERVER_PORT STATS_FILE\n", argv[0]);
        return 2;
    }
    uint16_t queue_number = (uint16_t)atoi(argv[1]);
    hold_ns = (int64_t)atoi(argv[2]) * 1000000;
    server_port = (uint16_t)atoi(argv[3]);
    const char* stats_path = argv[4];

    ring_size = 1u << 18;
    ring = calloc(ring_size, sizeof *ring);
    struct nfq_handle* handle = nfq_open();
    if (!ring || !handle) {
        fprintf(stderr, "packet_hold: cannot open the netfilter queue interface\n");
        return 1;
    }
    struct nfq_q_handle* queue = nfq_create_queue(handle, queue_number, on_packet, NULL);
    if (!queue || nfq_set_mode(queue, NFQNL_COPY_PACKET, COPY_BYTES) < 0) {
        fprintf(stderr, "packet_hold: cannot bind queue %u\n", queue_number);
        return 1;
    }
    nfq_set_queue_maxlen(queue, (uint32_t)ring_size);
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 64u << 20);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGUSR1, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    int fd = nfq_fd(handle);
    char buffer[65536 + 4096];
    write_stats(stats_path);
    while (!stop_wanted) {
        if (stats_wanted) {
            stats_wanted = 0;
            write_stats(stats_path);
        }
        int64_t now = now_ns();
        release_due(queue, now, 0);
        int timeout = 100;
        if (ring_count) {
            int64_t wait = (ring[ring_head].due_ns - now + 999999) / 1000000;
            timeout = wait < 0 ? 0 : (int)wait;
        }
        struct pollfd ready = {fd, POLLIN, 0};
        int n = poll(&ready, 1, timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0) {
            /* Everything waiting, without blocking: a burst must not be held up by the first verdict. */
            for (;;) {
                ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) {
                    if (got < 0 && errno == ENOBUFS)
                        fprintf(stderr, "packet_hold: the kernel dropped queued packets (ENOBUFS)\n");
                    break;
                }
                nfq_handle_packet(handle, buffer, (int)got);
            }
        }
    }
    release_due(queue, 0, 1);
    write_stats(stats_path);
    nfq_destroy_queue(queue);
    nfq_close(handle);
    free(ring);
    return 0;
}
