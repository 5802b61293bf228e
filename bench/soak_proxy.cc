/*
 * Relays TCP connections from a loopback listening port to a loopback target port and injects
 * timed faults into them. Start opens the listener and the wake-up pipe, then starts the accept
 * thread and the schedule thread. The accept thread connects a target for each client and starts
 * one relay thread for each pair. The schedule thread only writes shared state: two deadline
 * atomics and each Link's reset flag. The relay threads read that state around each read. links_
 * and relays_ are shared under mu_, and Stop sets stopping_ before waking and joining every
 * thread.
 */
#include "soak_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace veld::bench {

namespace {

// Steady-clock milliseconds, so changes to the wall clock do not move the delay and stall
// deadlines that are compared against it.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Loops because send may take only part of the buffer; EINTR retries. MSG_NOSIGNAL keeps a peer
// that has closed from raising SIGPIPE, so the relay just ends that link.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// One relayed connection: the client's socket and the target's. `reset` asks its relay
// thread to end it with RST.
struct FaultProxy::Link {
  int client = -1;
  int target = -1;
  std::atomic<bool> reset{false};
};

FaultProxy::FaultProxy(uint16_t listen_port, uint16_t target_port, const FaultSchedule& schedule)
    : listen_port_(listen_port), target_port_(target_port), schedule_(schedule) {}

bool FaultProxy::Start(std::string* error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = Loopback(listen_port_);
  // The wake pipe is created here, alongside the listener, so that it exists before either thread
  // runs.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 512) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("fault proxy: cannot listen on port ") + std::to_string(listen_port_) +
             ": " + strerror(errno);
    return false;
  }
  // Threads start only after every setup step has succeeded, so a failed Start leaves none to
  // join.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  scheduler_ = std::thread([this] { ScheduleLoop(); });
  return true;
}

void FaultProxy::Stop() {
  // exchange turns the destructor's call after an explicit Stop into a no-op.
  if (stopping_.exchange(true)) return;
  // stopping_ is already true, so when shutdown makes the blocked accept4 fail, AcceptLoop returns
  // instead of retrying.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  // One byte on the pipe makes ScheduleLoop's poll return nonzero, ending it at once rather than
  // after up to period_ms.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  // The acceptor is joined before the relays are collected, so no relay thread can be added to
  // relays_ after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  if (scheduler_.joinable()) scheduler_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (auto& link : links_) {
      // Shutting down both sockets wakes each relay's poll. Relay closes and erases under the same
      // lock, so links_ holds only descriptors that are still open.
      shutdown(link->client, SHUT_RDWR);
      shutdown(link->target, SHUT_RDWR);
    }
    // Joined outside the lock, since each finishing relay takes mu_ to remove its link.
    relays.swap(relays_);
  }
  for (std::thread& t : relays) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void FaultProxy::AcceptLoop() {
  for (;;) {
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(target_port_);
    // If the target refuses, the client is dropped at once and accepting goes on.
    if (target < 0 || connect(target, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      if (target >= 0) close(target);
      close(client);
      continue;
    }
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto link = std::make_shared<Link>();
    link->client = client;
    link->target = target;
    ++counts_.accepted;
    // The relay thread holds its own shared_ptr, so the Link outlives its removal from links_.
    std::lock_guard<std::mutex> guard(mu_);
    links_.push_back(link);
    relays_.emplace_back([this, link] { Relay(link); });
  }
}

void FaultProxy::ScheduleLoop() {
  // turn cycles 0, 1, 2: with period_ms 10000, a delay starts at 10 s, a stall at 20 s and a reset
  // at 30 s, and each kind repeats every 30 s.
  int turn = 0;
  for (;;) {
    pollfd p{wake_[0], POLLIN, 0};
    if (poll(&p, 1, schedule_.period_ms) != 0) return;  // woken: stopping
    switch (turn++ % 3) {
      case 0:
        delay_until_ms_.store(NowMs() + schedule_.delay_for_ms);
        ++counts_.delays;
        break;
      case 1:
        stall_until_ms_.store(NowMs() + schedule_.stall_ms);
        ++counts_.stalls;
        break;
      default: {
        std::lock_guard<std::mutex> guard(mu_);
        int n = 0;
        for (auto& link : links_) {
          // Links at list positions 0, reset_share, 2*reset_share and so on are flagged. With
          // reset_share 10 and 25 links, positions 0, 10 and 20 are reset, and a non-empty list
          // always loses its first link.
          if (n++ % schedule_.reset_share == 0) link->reset.store(true);
        }
        break;
      }
    }
  }
}

void FaultProxy::Relay(const std::shared_ptr<Link>& link) {
  char buffer[65536];
  bool open = true;
  while (open && !stopping_.load() && !link->reset.load()) {
    pollfd p[2] = {{link->client, POLLIN, 0}, {link->target, POLLIN, 0}};
    // The 100 ms timeout lets the loop recheck stopping_ and reset even on an idle connection.
    const int n = poll(p, 2, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int side = 0; side < 2 && open; ++side) {
      if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // A stall holds the bytes; a delay makes each piece wait.
      while (NowMs() < stall_until_ms_.load() && !stopping_.load() && !link->reset.load()) {
        // Sleeps in 20 ms steps so that a stop or reset still cuts a stall short.
        poll(nullptr, 0, 20);
      }
      // With the defaults, every piece read during the 3 s window waits an extra 150 ms.
      if (NowMs() < delay_until_ms_.load()) poll(nullptr, 0, schedule_.delay_ms);
      const ssize_t got = recv(p[side].fd, buffer, sizeof buffer, 0);
      // Either side closing or failing ends both directions of the link.
      if (got <= 0) {
        open = false;
        break;
      }
      counts_.bytes += got;
      if (!SendAll(side == 0 ? link->target : link->client, buffer, static_cast<size_t>(got))) {
        open = false;
      }
    }
  }
  if (link->reset.load()) {
    // RST both ways: SO_LINGER with a zero time makes close() abort the connection.
    const linger abort_now{1, 0};
    setsockopt(link->client, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    setsockopt(link->target, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    ++counts_.resets;
  }
  // Closing and erasing under mu_ keeps Stop from shutting down these descriptors after they are
  // closed.
  std::lock_guard<std::mutex> guard(mu_);
  close(link->client);
  close(link->target);
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->get() == link.get()) {
      links_.erase(it);
      break;
    }
  }
}

}  // namespace veld::bench
