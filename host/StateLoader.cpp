// Building a volume from its dump (see StateLoader.h).
#include "host/StateLoader.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "host/StatusErrno.h"
#include "kernel/DumpLayout.h"
#include "kernel/Harness.h"
#include "volume/HostFacing.h"

namespace komuhost {
namespace {

namespace layout = dumplayout;

// What the last pass sets on one object.
struct Finish {
  vnode_id vnid;
  DumpObject object;  // its owner, mode and dates (name and texts cleared)
};

class Loader : public DumpSink {
 public:
  Loader(Volume* volume, uint32_t keepRoot) : volume_(volume), keepRoot_(keepRoot) {}
  ~Loader() override { CloseFile(); }

  std::string Index(const DumpIndex& index) override {
    int flags = (index.flags & layout::kIndexMultipleKeywords) != 0 ? 2 : 0;  // the create_index slot's bit
    if ((index.flags & layout::kIndexStandard) == 0) {
      std::string problem =
          Failed(volume_->CreateIndex(index.name.c_str(), index.type, flags), "create_index", index.name);
      if (!problem.empty()) return problem;
    }
    if (indices_ == 0) {
      status_t status = volume_->Walk(volume_->rootVnid(), ".Indices", &indices_);
      if (status != B_OK) return Failed(status, "walk", ".Indices");
      volume_->Put(indices_);  // the volume keeps it for as long as it is mounted
    }
    vnode_id vnid = 0;
    status_t status = volume_->Walk(indices_, index.name.c_str(), &vnid);
    if (status != B_OK) return Failed(status, "walk", index.name);
    volume_->Put(vnid);
    // Its owner, mode and dates are set last, as every object's: the keys
    // the load adds move its modification date.
    Finish finish{vnid, {}};
    finish.object.parent = 1;  // not the root
    finish.object.mode = index.mode;
    finish.object.uid = index.uid;
    finish.object.gid = index.gid;
    finish.object.accessDate = index.accessDate;
    finish.object.modificationDate = index.modificationDate;
    finish.object.statusChangeDate = index.statusChangeDate;
    finish.object.creationDate = index.creationDate;
    finishes_.push_back(std::move(finish));
    return "";
  }

  std::string Object(const DumpObject& object) override {
    std::string problem = CloseFile();
    if (!problem.empty()) return problem;
    vnode_id vnid = 0;
    if (object.parent == 0) {
      vnid = volume_->rootVnid();
    } else {
      vnode_id dir = vnids_.at(object.parent);  // the reader made sure it was defined
      const char* name = object.name.c_str();
      status_t status = B_OK;
      const char* call = "";
      switch (object.kind) {
        case layout::kKindDirectory:
          call = "mkdir";
          status = volume_->Mkdir(dir, name, 0700);
          break;
        case layout::kKindFile:
          call = "create";
          status = volume_->Create(dir, name, KOMU_O_RDWR | KOMU_O_EXCL, 0600, &file_);
          if (status == B_OK) {
            fileOpen_ = true;
            fileSize_ = object.size;
            fileEnd_ = 0;
            vnid = file_.vnid;
          }
          break;
        case layout::kKindSymbolicLink:
          call = "symlink";
          status = volume_->Symlink(dir, name, object.linkText.c_str());
          break;
        default:
          call = "link";
          status = volume_->Link(dir, name, vnids_.at(object.target));
          break;
      }
      if (status != B_OK) return Failed(status, call, object.name);
      if (vnid == 0) {
        status = volume_->Walk(dir, name, &vnid);
        if (status != B_OK) return Failed(status, "walk", object.name);
        volume_->Put(vnid);  // nothing removes it while the volume loads
      }
    }
    vnids_[object.id] = vnid;
    current_ = vnid;
    Finish finish{vnid, object};
    finish.object.name.clear();
    finish.object.linkText.clear();
    finishes_.push_back(std::move(finish));
    return "";
  }

  std::string Data(const DumpData& data) override {
    size_t length = data.length;
    status_t status = volume_->Write(file_, static_cast<off_t>(data.offset), data.bytes, &length);
    if (status == B_OK && length != data.length) status = B_DEVICE_FULL;
    if (status != B_OK) return Failed(status, "write", "");
    fileEnd_ = data.offset + data.length;
    return "";
  }

  std::string Attribute(const DumpAttribute& attribute) override {
    size_t length = attribute.length;
    status_t status = volume_->WriteAttr(current_, attribute.name.c_str(), attribute.type, attribute.bytes,
                                         &length, attribute.offset);
    return Failed(status, "write_attr", attribute.name);
  }

  std::string End(const DumpTotals&) override {
    std::string problem = CloseFile();
    if (!problem.empty()) return problem;
    // Children first: a change inside a directory moves the directory's dates.
    for (auto finish = finishes_.rbegin(); finish != finishes_.rend(); ++finish) {
      problem = SetOwnerModeAndDates(*finish);
      if (!problem.empty()) return problem;
    }
    return "";
  }

 private:
  std::string Failed(status_t status, const char* call, const std::string& name) {
    if (status == B_OK) return "";
    int error = ErrnoForStatus(status, call);
    return std::string(call) + (name.empty() ? "" : " of \"" + name + "\"") + " failed while loading: " +
           std::strerror(error);
  }

  std::string CloseFile() {
    if (!fileOpen_) return "";
    fileOpen_ = false;
    status_t status = B_OK;
    // A hole at the end holds no run: the size makes it.
    if (fileEnd_ < fileSize_) {
      Volume::StatInfo values;
      values.size = static_cast<int64_t>(fileSize_);
      status = volume_->WStat(file_.vnid, values, WSTAT_SIZE);
    }
    status_t closed = volume_->Close(&file_);
    if (status == B_OK) status = closed;
    return Failed(status, "truncate", "");
  }

  std::string SetOwnerModeAndDates(const Finish& finish) {
    const DumpObject& object = finish.object;
    uint32_t keep = object.parent == 0 ? keepRoot_ : 0;
    Volume::StatInfo values;
    values.uid = object.uid;
    values.gid = object.gid;
    values.mode = object.mode;
    // A change of owner drops set-id bits, so with those the owner goes
    // first and the mode after; otherwise one call does both.
    uint32_t owners = (WSTAT_UID | WSTAT_GID) & ~keep;
    bool setIds = (object.mode & 06000) != 0;
    if (owners != 0 && setIds) {
      status_t status = volume_->WStat(finish.vnid, values, owners);
      if (status != B_OK) return Failed(status, "wstat", "of an object's owner");
    }
    Volume::PreciseTimes times;
    times.accessDate = object.accessDate;
    times.modificationDate = object.modificationDate;
    times.creationDate = object.creationDate;
    times.statusChangeDate = object.statusChangeDate;
    uint32_t mask = WSTAT_ATIME | WSTAT_MTIME | WSTAT_CRTIME | KOMU_WSTAT_CTIME | (setIds ? 0 : owners);
    if ((keep & WSTAT_MODE) == 0) mask |= WSTAT_MODE;
    return Failed(volume_->WStatPrecise(finish.vnid, values, mask, times), "wstat", "");
  }

  Volume* volume_;
  uint32_t keepRoot_;
  std::unordered_map<uint64_t, vnode_id> vnids_;  // dump id -> the object made for it
  vnode_id current_ = 0;                          // the last object, which attributes go to
  vnode_id indices_ = 0;                          // ".Indices", once an index came
  std::vector<Finish> finishes_;                  // every object, in load order
  Volume::OpenFile file_;                         // the last file, open while its data comes
  bool fileOpen_ = false;
  uint64_t fileSize_ = 0;
  uint64_t fileEnd_ = 0;
};

}  // namespace

namespace {

// Takes the head and ends the read there.
class HeadOnly : public DumpSink {
 public:
  std::string Head(const DumpHead&) override {
    reached = true;
    return "read no further than the head";
  }
  bool reached = false;
};

}  // namespace

bool ReadStateHead(const std::string& path, DumpHead* head, std::string* error) {
  HeadOnly sink;
  std::string problem;
  if (ReadDump(path, &sink, &problem, nullptr, head)) return true;  // a dump of nothing but its head cannot end here
  if (sink.reached) return true;
  *error = problem;
  return false;
}

bool LoadState(Volume* volume, const std::string& path, uint32_t keepRoot, StateLoadResult* result,
               std::string* error) {
  kernel::ScopedIdentity superuser(0, 0);
  Loader loader(volume, keepRoot);
  return ReadDump(path, &loader, error, &result->totals, &result->head);
}

}  // namespace komuhost
