// Per-user shares of the control server (see Admission.h).
#include "control/Admission.h"

namespace komuctl {

bool Admission::AdmitConnection(uid_t uid, std::string* why) {
  if (connections_ >= limits_.connections) {
    *why = "too many connections to this mount";
    return false;
  }
  // operator[] creates a zeroed entry for a user not yet in users_, so the refusal below has to
  // drop it again through ForgetIfIdle. The total was checked first, before the map is touched.
  // With a share of 8, the user's eighth connection finds 7 counted and passes; the ninth finds 8
  // and is refused.
  Counts& counts = users_[uid];
  if (uid != 0 && counts.connections >= limits_.connectionsPerUser) {
    *why = "too many connections of user " + std::to_string(uid);
    ForgetIfIdle(uid);
    return false;
  }
  ++counts.connections;
  ++connections_;
  return true;
}

void Admission::EndConnection(uid_t uid) {
  auto found = users_.find(uid);
  if (found == users_.end() || found->second.connections == 0) return;  // nothing counted: a caller's fault, harmless
  --found->second.connections;
  // Reached only past the guard above, so the total stays the sum of the users' counts and cannot
  // fall below zero.
  --connections_;
  ForgetIfIdle(uid);
}

bool Admission::AdmitLiveQuery(uid_t uid, std::string* why) {
  Counts& counts = users_[uid];
  if (uid != 0 && counts.liveQueries >= limits_.liveQueriesPerUser) {
    *why = "too many live queries of user " + std::to_string(uid);
    ForgetIfIdle(uid);
    return false;
  }
  ++counts.liveQueries;
  return true;
}

void Admission::EndLiveQuery(uid_t uid) {
  auto found = users_.find(uid);
  if (found == users_.end() || found->second.liveQueries == 0) return;
  --found->second.liveQueries;
  ForgetIfIdle(uid);
}

// Erasing invalidates references and iterators to the entry, so callers do this last.
void Admission::ForgetIfIdle(uid_t uid) {
  auto found = users_.find(uid);
  if (found != users_.end() && found->second.connections == 0 && found->second.liveQueries == 0) users_.erase(found);
}

}  // namespace komuctl
