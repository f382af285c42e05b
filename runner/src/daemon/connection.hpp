// The state of one control connection, shared by the event loop (daemon.cpp) and the dispatch (dispatch.cpp).
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"

namespace mavo::daemon {

// Owned by Daemon::connect's frame and touched only by the event loop, except `mailbox` (its own lock) and
// `ws`, whose read() belongs to the reader thread and whose write() and close() belong to the event loop.
struct Daemon::Connection {
  std::unique_ptr<WsConn> ws;
  std::stop_token stop;  // the daemon's: ends a write that waits on the peer
  Mailbox mailbox;
  SequenceMap sent;
  OffsetMap offsets;
  struct Stream {
    std::stop_source stop;
    std::thread thread;
  };
  std::map<std::string, Stream> terminalStreams;  // event loop only
  std::vector<std::thread> retired;                // stopped streams still finishing
  // Inspections run on workers of their own (each runs up to seven slow tools) and hand their answer to the
  // event loop through the outgoing queue; `done` is set by the worker as its last act.
  struct Worker {
    std::stop_source stop;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  static constexpr std::size_t MaxInspections = 4;
  std::list<Worker> inspections;  // event loop only
  std::thread reader;

  void retireFinishedInspections() {
    std::erase_if(inspections, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  void stopStream(const std::string& sessionId) {
    auto it = terminalStreams.find(sessionId);
    if (it == terminalStreams.end()) return;
    it->second.stop.request_stop();
    retired.push_back(std::move(it->second.thread));
    terminalStreams.erase(it);
  }
  void stopAll() {
    for (auto& w : inspections) w.stop.request_stop();
    while (!terminalStreams.empty()) stopStream(terminalStreams.begin()->first);
    for (auto& t : retired) t.join();
    retired.clear();
    for (auto& w : inspections) w.thread.join();
    inspections.clear();
  }
};

}  // namespace mavo::daemon
