// A real HTTPS server for the business-hall relay tests: nginx with its own configuration
// in a folder of the test (pid file, logs and every temporary path inside it), in the
// foreground as one process, serving DIR/www on 127.0.0.1:port. Test thread only.
#pragma once

#include <string>

#include "support/child_process.h"
#include "support/test_support.h"

namespace veld::testing {

inline constexpr char kNginx[] = "/usr/sbin/nginx";

struct NginxSite {
  std::string dir;  // ends with '/'; the configuration, logs and www/ go here
  uint16_t port = 0;
  std::string cert;  // PEM certificate (chain) and key; both empty: plain TCP, no TLS
  std::string key;
  int slow_rate_kib = 256;  // what /slow/ sends per second
};

// Writes the configuration and starts nginx into `nginx`, its output in DIR/nginx.out.
// The files it serves are DIR/www/ (and DIR/www/slow/, at the slow rate). Returns true
// once it listens.
inline bool StartNginx(ChildProcess& nginx, const NginxSite& site) {
  const std::string& d = site.dir;
  const bool tls = !site.cert.empty();
  WriteFile(d + "tmp/.keep", "");
  WriteFile(d + "www/.keep", "");
  std::string listen = "127.0.0.1:" + std::to_string(site.port) + (tls ? " ssl" : "");
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "nginx.pid;\n" +
      "error_log " + d + "error.log info;\n" +
      "events { worker_connections 64; }\n"
      "http {\n"
      "  access_log " +
      d + "access.log;\n" + "  client_body_temp_path " + d + "tmp/body;\n" + "  proxy_temp_path " +
      d + "tmp/proxy;\n" + "  fastcgi_temp_path " + d + "tmp/fastcgi;\n" + "  uwsgi_temp_path " +
      d + "tmp/uwsgi;\n" + "  scgi_temp_path " + d + "tmp/scgi;\n" +
      "  default_type application/octet-stream;\n"
      "  server {\n"
      "    listen " +
      listen + ";\n" + "    root " + d + "www;\n" + "    location /slow/ { limit_rate " +
      std::to_string(site.slow_rate_kib) + "k; }\n";
  if (tls) {
    // The test certificates have 1024-bit keys.
    conf += "    ssl_certificate " + site.cert + ";\n    ssl_certificate_key " + site.key +
            ";\n    ssl_ciphers DEFAULT:@SECLEVEL=1;\n";
  }
  conf += "  }\n}\n";
  WriteFile(d + "nginx.conf", conf);
  return nginx.Start({kNginx, "-p", d, "-c", d + "nginx.conf", "-e", d + "error.log"}, {},
                     d + "nginx.out") &&
         WaitForListening(site.port, 10000);
}

}  // namespace veld::testing
