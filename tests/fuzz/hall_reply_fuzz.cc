// fuzz-deps: veld_service veld_wire veld_platform
// Reads arbitrary bytes as the central server's answer to a business-hall request (a
// plain server frame: 9-byte prefix, MSGTYPE, reply header, WSYYT_REP items from offset
// 137) the way the requests read it: the items of each change and of the rights query,
// and the frame as a transaction-id answer. Properties: nothing reads past the frame; a
// refusal always has a reason and appends nothing; a change is done only with a first
// item inside the frame whose result code is 0; a query returns exactly the DataSize / 96
// items that lie inside the frame, and succeeds with items exactly when the changes do and
// all its items are there; a transaction id is taken only with RETCODE "0000".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "services/hall_requests.h"
#include "wire/frame_layout.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/hall_records.h"
#include "wire/record_codec.h"

namespace {

struct Context {
  Context() : clock(veld::platform::NewSystemClock()), log(*clock) { log.SetConsole(nullptr); }
  std::unique_ptr<veld::platform::Clock> clock;
  veld::GateLogger log;
};

constexpr veld::HallRequest kChanges[] = {
    veld::HallRequest::kDelUser, veld::HallRequest::kModifyPassword, veld::HallRequest::kAddRight,
    veld::HallRequest::kDelRight};

constexpr int64_t kItem = static_cast<int64_t>(veld::kWsyytRepLen);

// A result code that says done: decimal zero, blanks around it allowed.
bool SaysDone(const char* code) {
  const std::string text = code;
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  const std::string digits = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  return digits.find_first_not_of('0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Context* context = new Context;
  // The frame in a buffer of exactly its size (memory mode below 2 MiB).
  veld::FzxyBuf frame(context->log);
  frame.Init("hall-reply-fuzz-no-such-folder/");
  const auto total = static_cast<int64_t>(size);
  if (frame.SetSize(total) != total) return 0;
  if (size > 0 && frame.MemcpyToFzxy(0, data, total) != total) abort();

  const veld::FrameView view = veld::FrameView::ReadServer(frame);
  const veld::AnsHead* decoded = view.answer();
  if (decoded != nullptr) {
    const veld::AnsHead answer = *decoded;
    const int64_t announced = veld::DigitsField(answer.DataSize, 9);
    const int64_t room = total - veld::frame::kServerDataAt;  // data bytes in the frame

    int changes_done = -1;
    for (const veld::HallRequest request : kChanges) {
      std::vector<veld::WSYYT_REP> items;
      std::string error;
      const int read = veld::ReadHallItems(request, frame, answer, &items, &error);
      if (read == 1) {
        if (items.size() != 1 || !error.empty() || announced < kItem || room < kItem ||
            !SaysDone(items[0].ResultCode)) {
          abort();
        }
      } else if (read != -1 || !items.empty() || error.empty()) {
        abort();
      }
      // Every change reads the same item the same way.
      if (changes_done != -1 && changes_done != read) abort();
      changes_done = read;
    }

    std::vector<veld::WSYYT_REP> items(1);  // what a query appends to
    std::string error;
    const int count = veld::ReadHallItems(veld::HallRequest::kQuery, frame, answer, &items, &error);
    if (count < 0) {
      if (count != -1 || items.size() != 1 || error.empty()) abort();
    } else {
      if (items.size() != static_cast<size_t>(count) + 1 || !error.empty()) abort();
      if (count == 0 && announced > 0) abort();
      if (count > 0 && (announced != count * kItem || room < announced)) abort();
    }
    // The query's first item is the one a change reads.
    const bool all_there = announced > 0 && announced % kItem == 0 && room >= announced;
    if ((count > 0) != (changes_done == 1 && all_there)) abort();
  }

  veld::TransAnswer trans{};
  std::string error;
  const int taken = veld::CheckTransAnswer(frame, &trans, &error);
  if (taken == 1) {
    if (memcmp(trans.RetCode, "0000", 4) != 0 || !error.empty()) abort();
  } else if (taken != 0 || error.empty()) {
    abort();
  }
  return 0;
}
