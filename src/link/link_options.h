// The waits of the connect path, with the values the gateway runs with as defaults, and
// the reachability test it uses. Tests shorten the waits and replace the test. Plain
// data; copy it freely.
#pragma once

#include <functional>

namespace veld {

struct LinkContext;

struct LinkTimeouts {
  int wait_ms = 1000;           // one wait of a pending connect or a proxy reply
  int direct_waits = 100;       // direct connection to the central server
  int socks4_waits = 100;       // connection to a SOCKS4 proxy
  int socks5_waits = 105;       // connection to a SOCKS5 proxy
  int proxy_reply_waits = 100;  // each reply of a proxy
  int ping_timeout_ms = 3000;   // ICMP echo
};

struct ConnectOptions {
  LinkTimeouts timeouts;
  // Whether `host` answers; PingHost with timeouts.ping_timeout_ms when empty. Returns 1
  // when it answered.
  std::function<int(LinkContext& g, const char* host)> ping;
  // Whether an empty address list falls back to the KestraIp and KestraPort settings. A
  // list whose purpose that single address does not serve (fast FTP) turns it off: the
  // call then fails with the connect failure text.
  bool settings_when_empty = true;
};

}  // namespace veld
