// libkomu's C interface (include/komu.h) over the client the tools use.
// No exception leaves a komu_* call: each catches what the standard library
// may throw (only std::bad_alloc in practice) and answers ENOMEM.
#include "komu.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "libkomu/VolumeClient.h"

struct komu_live {
  komulib::Located located;
  komulib::Connection connection;
  komuctl::Reply reply;  // the last event's path lives in its text
  bool done = false;
};

namespace {

using komulib::Connection;
using komulib::Located;

thread_local std::string t_LastError;

// How long a request that is not a live query waits for each reply.
constexpr int kReplySeconds = 600;

int Fail(int error, const std::string& why) {
  t_LastError = why;
  errno = error;
  return -1;
}

int Succeed() {
  t_LastError.clear();
  return 0;
}

// Locates path and connects to its daemon; -1 after Fail.
int Reach(const char* path, Located* located, Connection* connection, int replySeconds) {
  if (path == nullptr) return Fail(EINVAL, "no path");
  std::string error;
  if (!komulib::Locate(path, located, &error)) return Fail(errno != 0 ? errno : ENOTSUP, std::string(path) + ": " + error);
  if (!connection->Open(*located, replySeconds, &error)) return Fail(ECONNREFUSED, std::string(path) + ": " + error);
  return 0;
}

// Runs request on the daemon of path, with request.path set to path's place
// in its volume when inside is true. onEntry(reply) answers nonzero to stop.
template <typename OnEntry>
int Run(const char* path, komuctl::Request request, bool inside, OnEntry&& onEntry) {
  try {
    Located located;
    Connection connection;
    if (Reach(path, &located, &connection, kReplySeconds) != 0) return -1;
    if (inside) request.path = located.inside;
    std::string error;
    int errorNumber = 0;
    int stopped = 0;
    bool ok = komulib::Exchange(
        connection, request,
        [&](const komuctl::Reply& reply) {
          if (stopped == 0) stopped = onEntry(reply);
        },
        &error, &errorNumber);
    if (!ok) return Fail(errorNumber, std::string(path) + ": " + error);
    Succeed();
    return stopped;
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM, "out of memory");
  }
}

bool NameIsGiven(const char* name) { return name != nullptr && name[0] != '\0'; }

// The subtree request path of a query: `under`'s place in the volume of
// volume_path (which is then `under` itself). -1 after Fail.
int Subtree(const char* under, std::string* inside) {
  if (under == nullptr) return 0;
  Located located;
  std::string error;
  if (!komulib::Locate(under, &located, &error)) return Fail(errno != 0 ? errno : ENOTSUP, std::string(under) + ": " + error);
  struct stat st;
  if (stat(located.absolute.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(ENOTDIR, std::string(under) + ": not a directory");
  *inside = located.inside;
  return 0;
}

}  // namespace

extern "C" {

const char* komu_last_error(void) { return t_LastError.c_str(); }

int komu_write_attr(const char* path, const char* name, uint32_t type, const void* value, size_t size) {
  if (!NameIsGiven(name) || (value == nullptr && size != 0)) return Fail(EINVAL, "no attribute name or value");
  if (size > komuctl::kMaxValueBytes) return Fail(E2BIG, "the value is larger than the protocol carries");
  komuctl::Request request;
  request.kind = komuctl::Kind::kWriteAttr;
  request.name = name;
  request.type = type;
  try {
    request.value.assign(static_cast<const char*>(value), size);
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM, "out of memory");
  }
  return Run(path, std::move(request), true, [](const komuctl::Reply&) { return 0; });
}

long komu_read_attr(const char* path, const char* name, uint32_t* type, void* buffer, size_t size) {
  if (!NameIsGiven(name) || (buffer == nullptr && size != 0)) return Fail(EINVAL, "no attribute name or buffer");
  komuctl::Request request;
  request.kind = komuctl::Kind::kReadAttr;
  request.name = name;
  long whole = -1;
  int status = Run(path, std::move(request), true, [&](const komuctl::Reply& reply) {
    if (type != nullptr) *type = reply.type;
    size_t copied = reply.value.size() < size ? reply.value.size() : size;
    if (copied > 0) std::memcpy(buffer, reply.value.data(), copied);
    whole = static_cast<long>(reply.value.size());
    return 0;
  });
  if (status != 0) return -1;
  if (whole < 0) return Fail(EPROTO, std::string(path) + ": the daemon sent no value");
  return whole;
}

int komu_remove_attr(const char* path, const char* name) {
  if (!NameIsGiven(name)) return Fail(EINVAL, "no attribute name");
  komuctl::Request request;
  request.kind = komuctl::Kind::kRemoveAttr;
  request.name = name;
  return Run(path, std::move(request), true, [](const komuctl::Reply&) { return 0; });
}

int komu_list_attrs(const char* path, komu_attr_fn fn, void* data) {
  if (fn == nullptr) return Fail(EINVAL, "no callback");
  komuctl::Request request;
  request.kind = komuctl::Kind::kListAttrs;
  return Run(path, std::move(request), true,
             [&](const komuctl::Reply& reply) { return fn(reply.text.c_str(), reply.type, reply.size, data); });
}

int komu_make_index(const char* path, const char* name, uint32_t type, int flags) {
  if (!NameIsGiven(name)) return Fail(EINVAL, "no index name");
  if ((flags & ~KOMU_INDEX_MULTIPLE_KEYWORDS) != 0) return Fail(EINVAL, "unknown flags");
  komuctl::Request request;
  request.kind = komuctl::Kind::kMakeIndex;
  request.name = name;
  request.type = type;
  request.flags = (flags & KOMU_INDEX_MULTIPLE_KEYWORDS) != 0 ? komuctl::kMultipleKeywords : 0;
  return Run(path, std::move(request), false, [](const komuctl::Reply&) { return 0; });
}

int komu_remove_index(const char* path, const char* name) {
  if (!NameIsGiven(name)) return Fail(EINVAL, "no index name");
  komuctl::Request request;
  request.kind = komuctl::Kind::kRemoveIndex;
  request.name = name;
  return Run(path, std::move(request), false, [](const komuctl::Reply&) { return 0; });
}

int komu_list_indices(const char* path, int flags, komu_index_fn fn, void* data) {
  if (fn == nullptr) return Fail(EINVAL, "no callback");
  if ((flags & ~KOMU_INDEX_LONG) != 0) return Fail(EINVAL, "unknown flags");
  komuctl::Request request;
  request.kind = komuctl::Kind::kListIndices;
  request.flags = (flags & KOMU_INDEX_LONG) != 0 ? komuctl::kLong : 0;
  return Run(path, std::move(request), false, [&](const komuctl::Reply& reply) {
    komu_index_info index{reply.text.c_str(), reply.type, reply.size, reply.modified, reply.created, reply.uid,
                          reply.gid};
    return fn(&index, data);
  });
}

int komu_query(const char* volume_path, const char* under, const char* expression, komu_path_fn fn, void* data) {
  if (expression == nullptr || expression[0] == '\0' || fn == nullptr) return Fail(EINVAL, "no query or callback");
  komuctl::Request request;
  request.kind = komuctl::Kind::kQuery;
  try {
    request.value = expression;
    if (Subtree(under, &request.path) != 0) return -1;
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM, "out of memory");
  }
  return Run(under != nullptr ? under : volume_path, std::move(request), false,
             [&](const komuctl::Reply& reply) { return fn(reply.text.c_str(), reply.text.size(), data); });
}

komu_live* komu_live_open(const char* volume_path, const char* under, const char* expression) {
  if (expression == nullptr || expression[0] == '\0') {
    Fail(EINVAL, "no query");
    return nullptr;
  }
  try {
    komuctl::Request request;
    request.kind = komuctl::Kind::kQuery;
    request.flags = komuctl::kLive;
    request.value = expression;
    if (Subtree(under, &request.path) != 0) return nullptr;
    auto* live = new komu_live;
    const char* path = under != nullptr ? under : volume_path;
    std::string error;
    if (Reach(path, &live->located, &live->connection, 0) != 0) {
      int saved = errno;
      delete live;
      errno = saved;
      return nullptr;
    }
    if (!live->connection.Send(request, &error)) {
      delete live;
      Fail(ECONNRESET, std::string(path) + ": " + error);
      return nullptr;
    }
    Succeed();
    return live;
  } catch (const std::bad_alloc&) {
    Fail(ENOMEM, "out of memory");
    return nullptr;
  }
}

int komu_live_next(komu_live* live, int timeout_ms, komu_event* event) {
  if (live == nullptr || event == nullptr) return Fail(EINVAL, "no handle or event");
  if (live->done) return Fail(EPIPE, "the live query has ended");
  try {
    if (!live->connection.HasBufferedFrame()) {
      pollfd ready{live->connection.fd(), POLLIN, 0};
      int n;
      do {
        n = poll(&ready, 1, timeout_ms);
      } while (n < 0 && errno == EINTR && timeout_ms < 0);
      if (n == 0 || (n < 0 && errno == EINTR)) return 0;
      if (n < 0) return Fail(errno, "poll failed");
    }
    std::string error;
    if (!live->connection.Next(&live->reply, &error)) {
      live->done = true;
      return Fail(ECONNRESET, error);
    }
    const komuctl::Reply& reply = live->reply;
    *event = komu_event{0, "", 0, 0};
    switch (reply.kind) {
      case komuctl::Kind::kEntry: event->kind = KOMU_RESULT; break;
      case komuctl::Kind::kEndOfResults: event->kind = KOMU_END_OF_RESULTS; break;
      case komuctl::Kind::kUpdate:
        event->kind = (reply.flags & komuctl::kStarts) != 0 ? KOMU_STARTS : KOMU_STOPS;
        break;
      case komuctl::Kind::kLost:
        event->kind = KOMU_LOST;
        event->lost = reply.size;
        return Succeed() + 1;
      case komuctl::Kind::kError:
        live->done = true;
        return Fail(reply.error > 0 ? reply.error : EPROTO, reply.text);
      default:
        live->done = true;
        return Fail(EPROTO, "an unexpected reply");
    }
    event->path = reply.text.c_str();
    event->path_length = reply.text.size();
    return Succeed() + 1;
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM, "out of memory");
  }
}

int komu_live_fd(const komu_live* live) { return live != nullptr ? live->connection.fd() : -1; }

void komu_live_close(komu_live* live) { delete live; }

}  // extern "C"
