/*
 * Asks every session in one of the gateway's two session tables to end, then waits in one-second
 * rounds while the session threads remove their own records. EndSession and EndHttpSession share
 * the EndAll walk. They differ only in the table, its lock, the status field and the log texts.
 * JoinAllSessions then shuts down every socket still listed in either table and joins all worker
 * threads.
 */
#include "service/end_session.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "hall/http_session.h"
#include "session/gateway.h"

namespace veld {
namespace {

// At most 30 marking passes with a one-second sleep between them: 29 sleeps in the loop, plus the
// final second after it.
constexpr int kRounds = 30;

// The walk both tables share. `Texts` names the table's log lines.
struct Texts {
  const char* table;  // "EndSession" or "EndHttpSession"
  const char* empty;
  const char* done;
};

template <class Record>
int EndAll(Gateway& g, TypedList<Record>& table, std::mutex& table_lock,
           std::atomic<int32_t> Record::*status, const Texts& texts) {
  int count;
  {
    std::lock_guard<std::mutex> guard(table_lock);
    count = table.GetCount();
  }
  GateLog(g.log, "%s:%d!\r\n", texts.table, count);
  {
    std::lock_guard<std::recursive_mutex> dial(g.dialLock);
    // dialLock is held across every round and its sleeps. The count is re-read under the same lock
    // right after a non-empty check, so the loop ends only by the empty return or by the last
    // round. A table that is already empty at the start skips the loop but still logs the done
    // text.
    for (int round = 0; count > 0; ++round) {
      {
        std::lock_guard<std::mutex> guard(table_lock);
        if (table.GetHeadPosition() == nullptr) {
          GateLog(g.log, "%s", texts.empty);
          // This early return skips the tLastActive reset and the final one-second pause.
          return 1;
        }
        for (Record* record : table) {
          // Only linked sessions change state; sessions in any other state keep it and see only
          // end_requested.
          if ((record->*status) == kSslLinked) (record->*status) = kSslWait;
          // Sessions still logging in or connecting must end as well: the shared
          // state they use is released after these rounds.
          record->end_requested = true;
        }
        count = table.GetCount();
      }
      GateLog(g.log, "end NO.%d\r\n", round);
      if (round == kRounds - 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  }
  g.tLastActive = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  GateLog(g.log, "%s", texts.done);
  return 1;
}

}  // namespace

int EndSession(Gateway& g) {
  static const Texts texts = {"EndSession", "No Threads in Gate!\r\n",
                              "EndAllSession return TRUE!\r\n"};
  return EndAll(g, g.PtrThreadList, g.sessionTableLock, &SessionRecord::ssl_status, texts);
}

int EndHttpSession(Gateway& g) {
  static const Texts texts = {"EndHttpSession", "No Http Threads in Gate!\r\n",
                              "EndAllHttpSession return TRUE!\r\n"};
  return EndAll(g, g.PtrHttpList, g.httpTableLock, &HttpSessionRecord::state, texts);
}

void JoinAllSessions(Gateway& g) {
  {
    std::lock_guard<std::mutex> guard(g.sessionTableLock);
    for (SessionRecord* session : g.PtrThreadList) {
      session->end_requested = true;
      // Shutting the socket down before the join makes a thread blocked reading it return, so
      // JoinAll is not left waiting on an idle connection.
      shutdown(session->client_socket, SHUT_RDWR);
    }
  }
  {
    std::lock_guard<std::mutex> guard(g.httpTableLock);
    for (HttpSessionRecord* session : g.PtrHttpList) {
      session->end_requested = true;
      shutdown(session->client_socket, SHUT_RDWR);
    }
  }
  g.workers.JoinAll();
}

}  // namespace veld
