// Who the control server lets in, so that one user cannot lock the others
// out of a shared mount: each user has a share of the connections and of the
// live queries, and all users together a total.
//
//   limit                    default  why
//   connections in all       256      each is a thread of the daemon; at a
//                                     user's own cap, 32 users are needed
//                                     to fill it
//   connections of a user    8        a tool holds one connection per run;
//                                     a user's scripts rarely run more at once
//   live queries of a user   4        each holds its connection and a port of
//                                     updates for as long as it lives
//
// Root counts toward the total but has no cap of its own: root can stop the
// daemon anyway, and an administrator's repairs must not wait behind users.
//
// Thread safety: none; the server calls it under its own lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>

namespace komuctl {

constexpr int kMaxConnections = 256;
constexpr int kMaxConnectionsPerUser = 8;
constexpr int kMaxLiveQueriesPerUser = 4;

struct AdmissionLimits {
  int connections = kMaxConnections;
  int connectionsPerUser = kMaxConnectionsPerUser;
  int liveQueriesPerUser = kMaxLiveQueriesPerUser;
};

class Admission {
 public:
  explicit Admission(AdmissionLimits limits = {}) : limits_(limits) {}

  // Counts a connection of uid; false with *why (for the peer to read),
  // counting nothing, when a limit is reached.
  bool AdmitConnection(uid_t uid, std::string* why);
  // Requires a connection of uid counted.
  void EndConnection(uid_t uid);
  // Counts a live query of uid; false with *why when its share is used up.
  bool AdmitLiveQuery(uid_t uid, std::string* why);
  // Requires a live query of uid counted.
  void EndLiveQuery(uid_t uid);

  int connections() const { return connections_; }
  const AdmissionLimits& limits() const { return limits_; }

 private:
  struct Counts {
    int connections = 0;
    int liveQueries = 0;
  };
  void ForgetIfIdle(uid_t uid);

  AdmissionLimits limits_;
  int connections_ = 0;
  std::unordered_map<uid_t, Counts> users_;  // only users with something counted
};

}  // namespace komuctl
