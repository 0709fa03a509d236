// Queries through fs_entry (see Host.h): what a kernel does around the query
// slots, with the records decoded, and the reading of live updates from the
// ports they are sent to.
#include "host/DirentReads.h"
#include "host/Host.h"
#include "kernel/Dirent.h"
#include "kernel/Kernel.h"
#include "kernel/Ports.h"

namespace komuhost {

// Takes a query through the volume's slots from opening to release. A successful open leaves the
// file system's cookie in an OpenQueryHandle, together with the port and token, and each later
// read or close hands that cookie back. Live updates don't pass through the cookie:
// ReadQueryUpdate takes them from the port. Closing has two steps, the close slot and then the
// free slot, and the second also empties the handle. OpenQuery itself passes port -1, so its
// handle has no port.
status_t Volume::OpenQuery(const char* text, OpenQueryHandle* query) {
  return OpenQueryOnPort(text, -1, 0, query);
}

// The port has to exist before the query is opened, since the open slot is given its number. A
// negative port is itself the error code and is returned as it is.
status_t Volume::OpenLiveQuery(const char* text, int32_t token, OpenQueryHandle* query, size_t portCapacity) {
  port_id port = kernel::CreatePort(portCapacity);
  if (port < 0) return port;
  status_t status = OpenQueryOnPort(text, port, token, query);
  if (status != B_OK) {
    kernel::DeletePort(port);
    return status;
  }
  // Set only now, because OpenQueryOnPort overwrites the whole handle. It makes FreeQuerySlot
  // delete the port.
  query->ownPort = true;
  return B_OK;
}

status_t Volume::OpenQueryOnPort(const char* text, port_id port, int32_t token, OpenQueryHandle* query,
                                 uint32_t flags) {
  auto openQuery = Slot(&vnode_ops::open_query);
  if (openQuery == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  OpenQueryHandle opened;
  // A port of 0 or below is recorded as -1, though the slot still gets the number as passed.
  opened.port = port > 0 ? port : -1;
  opened.token = token;
  status_t status = openQuery(ns_, text, flags, port, token, &opened.cookie);
  if (status != B_OK) return status;
  *query = opened;
  return B_OK;
}

status_t Volume::ReadQueryRaw(const OpenQueryHandle& query, int32_t* count, void* buffer, size_t bufferSize) {
  auto readQuery = Slot(&vnode_ops::read_query);
  if (readQuery == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return readQuery(ns_, query.cookie, count, static_cast<komu_dirent*>(buffer), bufferSize);
}

status_t Volume::ReadQuery(const OpenQueryHandle& query, int32_t count, size_t bufferSize,
                           std::vector<DirEntry>* entries) {
  auto read = [&](int32_t* made, void* buffer, size_t size) { return ReadQueryRaw(query, made, buffer, size); };
  return ReadDecodedDirents(read, count, bufferSize, B_OK, entries);
}

status_t Volume::ReadRestOfQuery(const OpenQueryHandle& query, std::vector<DirEntry>* entries, int32_t count,
                                 size_t bufferSize, size_t maxEntries) {
  auto readPiece = [&](std::vector<DirEntry>* piece) { return ReadQuery(query, count, bufferSize, piece); };
  return ReadDirentPieces(readPiece, entries, maxEntries);
}

// Leaves the cookie and the port in place, so FreeQuerySlot must still follow.
status_t Volume::CloseQuerySlot(const OpenQueryHandle& query) {
  auto closeQuery = Slot(&vnode_ops::close_query);
  if (closeQuery == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  return closeQuery(ns_, query.cookie);
}

status_t Volume::FreeQuerySlot(OpenQueryHandle* query) {
  auto freeQuerycookie = Slot(&vnode_ops::free_querycookie);
  if (freeQuerycookie == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  status_t status = freeQuerycookie(ns_, nullptr, query->cookie);
  // Deleted after the slot has run and before the handle is reset, which would lose the number. A
  // port that the caller supplied stays open.
  if (query->ownPort) kernel::DeletePort(query->port);
  *query = OpenQueryHandle();
  return status;
}

// An emptied handle has a null cookie, so closing the same handle twice ends here with
// B_BAD_VALUE. The cookie is freed even when the close slot fails, and the caller gets the close
// slot's status.
status_t Volume::CloseQuery(OpenQueryHandle* query) {
  if (query->cookie == nullptr) return B_BAD_VALUE;
  status_t status = CloseQuerySlot(*query);
  FreeQuerySlot(query);
  return status;
}

namespace {

Volume::QueryUpdate Decoded(const kernel::Notification& message) {
  Volume::QueryUpdate update;
  update.op = message.op;
  update.token = message.token;
  update.nsid = message.nsid;
  update.directory = message.vnidA;
  update.vnid = message.vnidC;
  update.name = message.name;
  return update;
}

}  // namespace

// On a timeout or other failure *update keeps its old contents.
status_t Volume::ReadQueryUpdate(port_id port, QueryUpdate* update, bigtime_t timeout) {
  kernel::Notification message;
  status_t status = kernel::ReadPort(port, &message, timeout);
  if (status == B_OK) *update = Decoded(message);
  return status;
}

}  // namespace komuhost
