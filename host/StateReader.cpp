// Reading a dump (see StateReader.h).
#include "host/StateReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "kernel/DumpLayout.h"

namespace komuhost {
namespace {

namespace layout = dumplayout;

// Size of one read() request, 256 KiB. Records need not line up with it: Take loops until it has
// its bytes, so one may straddle two fills.
constexpr size_t kFileChunk = 262144;

// Turns a tag into text for messages, highest byte first: 0x454E4420 gives "END " and, without its
// padding, "END". Unprintable bytes become '?', so a damaged tag cannot put control characters
// into the error line.
std::string TagName(uint32_t tag) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((tag >> shift) & 0xFF);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// The dump's bytes, inflated when the file is one zlib stream. offset() counts
// the bytes handed out (of the file, or of the uncompressed data).
class Input {
 public:
  ~Input() {
    // inflateEnd may only follow a successful inflateInit, which is what zlibStarted_ records; fd_
    // stays -1 when open failed.
    if (zlibStarted_) inflateEnd(&stream_);
    if (fd_ >= 0) close(fd_);
  }

  // "" or why the file cannot be read at all.
  std::string Open(const std::string& path) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link, hence the
    // separate message for that errno.
    fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      int error = errno;
      if (error == ELOOP) return "it is a symbolic link";
      return std::string("cannot open it: ") + std::strerror(error);
    }
    struct stat st;
    // Asks the open descriptor rather than the path, so the answer is about the very file that
    // will be read.
    if (fstat(fd_, &st) != 0) return std::string("cannot look at it: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    fileBuffer_.resize(kFileChunk);
    // The first chunk is read here only to look at its first bytes. filePosition_ stays 0, so Take
    // still hands them out. An empty file passes with fileLength_ 0 and is reported by
    // Reader::Preamble.
    if (!Fill()) return error_;
    // A plain dump starts with the magic; anything else must be a zlib stream.
    if (fileLength_ >= 2 && std::memcmp(fileBuffer_.data(), layout::kMagic, 2) != 0) {
      // A zlib header is two bytes: the low four bits of the first name the method, and both, read
      // as a big-endian number, divide by 31. For 0x78 0x9C that is 30876 = 31 * 996. A file that
      // fits neither this nor the magic is read as plain, and Preamble refuses it.
      unsigned header = static_cast<unsigned>(fileBuffer_[0]) << 8 | fileBuffer_[1];
      if ((fileBuffer_[0] & 0x0F) == Z_DEFLATED && header % 31 == 0) {
        std::memset(&stream_, 0, sizeof stream_);
        if (inflateInit(&stream_) != Z_OK) return "zlib cannot be started";
        zlibStarted_ = true;
      }
    }
    return "";
  }

  bool compressed() const { return zlibStarted_; }
  uint64_t offset() const { return offset_; }
  const std::string& error() const { return error_; }  // a read or inflate failure, "" at a plain end

  // Exactly length bytes into out, or false (the end came first, or error()).
  // *got tells how many came.
  bool Take(uint8_t* out, size_t length, size_t* got) {
    *got = 0;
    // Copy and Inflate give at most what one step yields, so this repeats. A step of 0 means the
    // end or a failure; only error() tells them apart. offset_ also counts the bytes of a Take
    // that fails.
    while (*got < length) {
      size_t step = zlibStarted_ ? Inflate(out + *got, length - *got) : Copy(out + *got, length - *got);
      if (step == 0) return false;
      *got += step;
      offset_ += step;
    }
    return true;
  }

  // Whether anything follows what was taken.
  bool AtEnd() {
    // Tries to take one more byte and puts offset_ back, but the byte itself is gone, so nothing
    // can be read properly afterwards. On a compressed dump this also drives inflate through the
    // stream's trailer, so a damaged or missing trailer, or bytes after it, show up in error_ and
    // make the answer false.
    uint8_t byte;
    size_t got;
    uint64_t before = offset_;
    bool more = Take(&byte, 1, &got);
    offset_ = before;
    return !more && error_.empty();
  }

 private:
  // Replaces the whole buffer, so it may run only once the old bytes are used up. The end of the
  // file is a success with fileLength_ 0; false means a read error, with error_ set.
  bool Fill() {
    filePosition_ = 0;
    for (;;) {
      ssize_t n = read(fd_, fileBuffer_.data(), fileBuffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::string("cannot read it: ") + std::strerror(errno);
        fileLength_ = 0;
        return false;
      }
      fileLength_ = static_cast<size_t>(n);
      fileOffset_ += static_cast<uint64_t>(n);
      return true;
    }
  }

  size_t Copy(uint8_t* out, size_t length) {
    if (filePosition_ == fileLength_ && (!Fill() || fileLength_ == 0)) return 0;
    size_t amount = std::min(length, fileLength_ - filePosition_);
    std::memcpy(out, fileBuffer_.data() + filePosition_, amount);
    filePosition_ += amount;
    return amount;
  }

  size_t Inflate(uint8_t* out, size_t length) {
    if (streamEnded_) return 0;
    for (;;) {
      // zlib is given the rest of the buffer at once and keeps a pointer into it. The buffer may
      // therefore be refilled only when avail_in is 0; setting filePosition_ to fileLength_ marks
      // its bytes as handed over.
      if (stream_.avail_in == 0) {
        if (filePosition_ == fileLength_ && (!Fill() || fileLength_ == 0)) {
          // zlib still wants input but the file is over, so the stream was cut short. A read error
          // that Fill has already noted is kept.
          if (error_.empty()) error_ = "the compressed stream ends before its end (file byte " +
                                       std::to_string(fileOffset_) + ")";
          return 0;
        }
        stream_.next_in = fileBuffer_.data() + filePosition_;
        stream_.avail_in = static_cast<uInt>(fileLength_ - filePosition_);
        filePosition_ = fileLength_;
      }
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(length);
      int answer = inflate(&stream_, Z_NO_FLUSH);
      size_t produced = length - stream_.avail_out;
      if (answer == Z_STREAM_END) {
        streamEnded_ = true;
        // Looks for trailing bytes first in what zlib left over, then with one more read. The
        // error is only noted: the last bytes produced are still returned, and AtEnd brings the
        // error up later.
        if (stream_.avail_in > 0 || (filePosition_ == fileLength_ && Fill() && fileLength_ > 0))
          error_ = "bytes follow the compressed stream";
        return produced;
      }
      // Z_BUF_ERROR only says that no progress was possible with the present input, so the loop
      // goes round for more.
      if (answer != Z_OK && answer != Z_BUF_ERROR) {
        // fileOffset_ - fileLength_ is where the buffer begins in the file, and filePosition_ -
        // avail_in is how far zlib got in it. With two full chunks read and 1000 bytes unused:
        // 524288 - 262144 + 262144 - 1000 = 523288.
        error_ = "the compressed stream is damaged near file byte " +
                 std::to_string(fileOffset_ - fileLength_ + filePosition_ - stream_.avail_in) + " (zlib: " +
                 (stream_.msg != nullptr ? stream_.msg : "error " + std::to_string(answer)) + ")";
        return 0;
      }
      // Input can be consumed without any output, as with the stream's header. Returning 0 then
      // would look like the end to Take, so the loop continues until something is produced.
      if (produced > 0) return produced;
    }
  }

  int fd_ = -1;
  std::vector<uint8_t> fileBuffer_;
  size_t fileLength_ = 0;    // valid bytes in fileBuffer_
  size_t filePosition_ = 0;  // next unread byte in fileBuffer_
  uint64_t fileOffset_ = 0;  // file bytes read so far
  uint64_t offset_ = 0;
  bool zlibStarted_ = false;
  bool streamEnded_ = false;
  z_stream stream_{};
  std::string error_;
};

// Fields out of one record's payload; `short` once a field did not fit.
class Fields {
 public:
  // Borrows the bytes: they must outlive this object and any pointer Rest gives out.
  Fields(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
  template <typename T>
  T Get() {
    T value{};
    // position_ never passes length_, so the subtraction cannot wrap. A field that does not fit
    // reads as zero and sets tooShort_ for good, which lets callers read all their fields in a row
    // and check once, before using any of them.
    if (length_ - position_ < sizeof value) {
      tooShort_ = true;
      return value;
    }
    std::memcpy(&value, bytes_ + position_, sizeof value);
    position_ += sizeof value;
    return value;
  }
  // A 16-bit length, then that many bytes: a name of 5 bytes takes 7. If the length itself does
  // not fit, it reads as 0 and the name is empty, with tooShort_ set.
  std::string Name() { return Text(Get<uint16_t>()); }
  std::string Text(size_t length) {
    if (length_ - position_ < length) {
      tooShort_ = true;
      return "";
    }
    std::string text(reinterpret_cast<const char*>(bytes_ + position_), length);
    position_ += length;
    return text;
  }
  // Takes all that is left, so it must come after the fixed fields, and leftOver() is false
  // afterwards. The pointer leads into the record's buffer; nothing is copied.
  const uint8_t* Rest(uint32_t* length) {
    *length = static_cast<uint32_t>(length_ - position_);
    const uint8_t* rest = bytes_ + position_;
    position_ = length_;
    return rest;
  }
  bool tooShort() const { return tooShort_; }
  bool leftOver() const { return position_ != length_; }

 private:
  const uint8_t* bytes_;
  size_t length_;
  size_t position_ = 0;
  bool tooShort_ = false;
};

// An object's name must be a single path component of 1 to 255 bytes. Names made only of dots are
// refused, "." and ".." among them. A NUL would cut the name short where Loader passes it on with
// c_str().
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.find_first_not_of('.') != std::string::npos;
}

// The order and references of the records.
class Reader {
 public:
  Reader(Input* input, DumpSink* sink) : input_(input), sink_(sink) {}

  // "" when the whole dump was read; otherwise the problem, at *offset.
  std::string Run(uint64_t* offset, DumpTotals* totals, DumpHead* head) {
    // The three results are filled in on failure too: *offset then says where the problem lies,
    // and ReadStateHead relies on getting the head from a read that its sink broke off.
    std::string problem = Preamble();
    if (problem.empty()) problem = Records();
    *offset = recordOffset_;
    *totals = totals_;
    *head = head_;
    return problem;
  }

 private:
  std::string Truncated(size_t wanted, size_t got, const char* what) {
    // Take returns false both for a plain end and for a failed read or inflate, so the more exact
    // error goes first.
    if (!input_->error().empty()) return input_->error();
    return std::string("the dump ends inside ") + what + " (" + std::to_string(got) + " of " +
           std::to_string(wanted) + " bytes there)";
  }

  std::string Preamble() {
    uint8_t bytes[layout::kPreambleBytes];
    size_t got;
    if (!input_->Take(bytes, sizeof bytes, &got)) {
      if (!input_->error().empty()) return input_->error();
      if (got == 0) return "the file is empty";
      // Compares only the bytes that came. A short file that begins like the magic is called
      // truncated, any other is called no dump.
      if (std::memcmp(bytes, layout::kMagic, std::min(got, sizeof layout::kMagic)) != 0)
        return "not a komufs dump (no magic \"KOMUDUMP\" at its start)";
      return Truncated(sizeof bytes, got, "its preamble");
    }
    if (std::memcmp(bytes, layout::kMagic, sizeof layout::kMagic) != 0)
      return "not a komufs dump (no magic \"KOMUDUMP\" at its start)";
    uint32_t version, mark;
    std::memcpy(&version, bytes + 8, 4);
    std::memcpy(&mark, bytes + 12, 4);
    // The mark is checked before the version because a swapped version is meaningless: 1 would
    // read as 16777216 and be reported as too new. recordOffset_ is set to the field at fault, 12
    // for the mark and 8 for the version.
    if (mark != layout::kByteOrderMark) {
      recordOffset_ = 12;
      if (mark == __builtin_bswap32(layout::kByteOrderMark))
        return "written on a machine of the other byte order; this one cannot read it";
      return "the byte-order mark is damaged";
    }
    if (version > layout::kVersion) {
      recordOffset_ = 8;
      return "format version " + std::to_string(version) + " is newer than this komufs reads (" +
             std::to_string(layout::kVersion) + "); use a newer komufs";
    }
    if (version == 0) {
      recordOffset_ = 8;
      return "format version 0 does not exist";
    }
    head_.version = version;
    head_.compressed = input_->compressed();
    // The running checksum starts with the preamble and then takes in just the four checksum bytes
    // of each record. As those cover the records' contents, a record that is lost or moved changes
    // the result as well.
    checksum_ = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes, sizeof bytes));
    return "";
  }

  std::string Records() {
    // One buffer, large enough for the largest record, serves them all. The bytes pointers in
    // DumpData and DumpAttribute lead into it, so a sink may use them only during the call.
    std::vector<uint8_t> record(layout::kMaxPayloadBytes + layout::kRecordFrameBytes);
    for (;;) {
      recordOffset_ = input_->offset();
      size_t got;
      if (!input_->Take(record.data(), 8, &got)) {
        if (got == 0 && input_->error().empty()) return "the dump ends without its END record";
        return Truncated(8, got, "a record's frame");
      }
      uint32_t tag, length;
      std::memcpy(&tag, record.data(), 4);
      std::memcpy(&length, record.data() + 4, 4);
      if (!KnownTag(tag)) return "unknown record tag $" + Hex(tag) + " (damaged, or a newer writer's)";
      // This must come before the next Take: the length has not been verified by the checksum yet,
      // and a larger one would write past the buffer.
      if (length > layout::kMaxPayloadBytes)
        return "record " + TagName(tag) + " claims " + std::to_string(length) + " bytes, more than any record has";
      // A record is 8 bytes of tag and length, the payload, then 4 bytes of checksum. A payload of
      // 100 bytes makes 112, with the checksum at byte 108 and computed over the 108 before it.
      if (!input_->Take(record.data() + 8, length + 4, &got))
        return Truncated(length + 12, got + 8, ("record " + TagName(tag)).c_str());
      uint32_t stored;
      std::memcpy(&stored, record.data() + 8 + length, 4);
      uint32_t computed = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), record.data(), length + 8));
      if (stored != computed) return "record " + TagName(tag) + " is damaged (its checksum does not match)";
      // END carries the running checksum as it stood before END itself, so the old value is kept
      // for End to compare.
      uint32_t before = checksum_;
      checksum_ = static_cast<uint32_t>(crc32(checksum_, record.data() + 8 + length, 4));
      Fields fields(record.data() + 8, length);
      if (tag == layout::kTagEnd) {
        std::string problem = End(&fields, before);
        if (!problem.empty()) return problem;
        // Extra bytes are reported at the place where they begin, not at the END record. The sink
        // has had its End call by now, so only ReadDump's return value tells whether the dump was
        // good.
        recordOffset_ = input_->offset();
        if (!input_->AtEnd())
          return input_->error().empty() ? "bytes follow the END record" : input_->error();
        return "";
      }
      std::string problem = Record(tag, &fields);
      // The handlers return "" as soon as fields are missing, without calling the sink, and leave
      // the wording to this line. Unread bytes are noticed only after the sink has taken the
      // record.
      if (problem.empty() && fields.tooShort()) problem = "record " + TagName(tag) + " is too short for its fields";
      if (problem.empty() && fields.leftOver()) problem = "record " + TagName(tag) + " is longer than its fields";
      if (!problem.empty()) return problem;
      // END never gets here and so is not in its own count: HEAD, a root object and END make 2
      // records.
      totals_.records++;
    }
  }

  // Record's default case takes whatever passes here for an attribute, so a new tag needs a case
  // there as well as a place in this list.
  static bool KnownTag(uint32_t tag) {
    return tag == layout::kTagHead || tag == layout::kTagIndex || tag == layout::kTagObject ||
           tag == layout::kTagData || tag == layout::kTagAttribute || tag == layout::kTagEnd;
  }
  static std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
  }

  std::string Record(uint32_t tag, Fields* fields) {
    if (!sawHead_ && tag != layout::kTagHead) return "the first record is " + TagName(tag) + ", not HEAD";
    switch (tag) {
      case layout::kTagHead: return Head(fields);
      case layout::kTagIndex: return Index(fields);
      case layout::kTagObject: return Object(fields);
      case layout::kTagData: return Data(fields);
      default: return Attribute(fields);
    }
  }

  std::string Head(Fields* fields) {
    if (sawHead_) return "a second HEAD record";
    sawHead_ = true;
    head_.rootId = fields->Get<uint64_t>();
    head_.maxTotalFileSize = fields->Get<int64_t>();
    head_.maxObjectCount = fields->Get<int64_t>();
    head_.flags = fields->Get<uint32_t>();
    head_.name = fields->Name();
    if (fields->tooShort()) return "";
    // Id 0 is reserved: as a parent it means "none".
    if (head_.rootId == 0) return "HEAD names no root";
    return sink_->Head(head_);
  }

  std::string Index(Fields* fields) {
    if (sawObject_) return "an INDX record after the first object";
    DumpIndex index;
    index.type = fields->Get<uint32_t>();
    index.flags = fields->Get<uint32_t>();
    index.mode = fields->Get<uint32_t>();
    index.uid = fields->Get<uint32_t>();
    index.gid = fields->Get<uint32_t>();
    index.accessDate = fields->Get<int64_t>();
    index.modificationDate = fields->Get<int64_t>();
    index.statusChangeDate = fields->Get<int64_t>();
    index.creationDate = fields->Get<int64_t>();
    index.name = fields->Name();
    if (fields->tooShort()) return "";
    if (index.name.empty() || index.name.size() > 255) return "an index without a valid name";
    // Standard indices are left out of the count but still go to the sink; Loader does not create
    // them, yet sets their owner, mode and dates.
    if ((index.flags & layout::kIndexStandard) == 0) totals_.indices++;
    return sink_->Index(index);
  }

  std::string Object(Fields* fields) {
    DumpObject object;
    object.id = fields->Get<uint64_t>();
    object.parent = fields->Get<uint64_t>();
    object.kind = fields->Get<uint8_t>();
    object.mode = fields->Get<uint32_t>();
    object.uid = fields->Get<uint32_t>();
    object.gid = fields->Get<uint32_t>();
    object.accessDate = fields->Get<int64_t>();
    object.modificationDate = fields->Get<int64_t>();
    object.statusChangeDate = fields->Get<int64_t>();
    object.creationDate = fields->Get<int64_t>();
    object.name = fields->Name();
    // What follows the name depends on the kind: a size, nothing, a text with a 32-bit length, or
    // the id of the link's target.
    switch (object.kind) {
      case layout::kKindFile: object.size = fields->Get<uint64_t>(); break;
      case layout::kKindDirectory: break;
      case layout::kKindSymbolicLink: object.linkText = fields->Text(fields->Get<uint32_t>()); break;
      case layout::kKindQELTLink: object.target = fields->Get<uint64_t>(); break;
      default: return "object $" + Hex(object.id) + " is of unknown kind " + std::to_string(object.kind);
    }
    if (fields->tooShort()) return "";
    // Must run before the state below changes: it needs kinds_ without this object, to notice a
    // repeated id or a link to itself, and sawObject_ still false for the root.
    std::string problem = Refs(object);
    if (!problem.empty()) return problem;
    sawObject_ = true;
    kinds_[object.id] = object.kind;
    // From here on, DATA and ATTR records belong to this object, so the progress of the previous
    // one is reset.
    current_ = object;
    dataEnd_ = 0;
    attributesBegun_ = false;
    totals_.objects++;
    return sink_->Object(object);
  }

  std::string Refs(const DumpObject& object) {
    std::string what = "object $" + Hex(object.id);
    if (object.id == 0 || kinds_.count(object.id) != 0) return what + " is defined twice (or has id 0)";
    if (!attributeName_.empty()) return "attribute \"" + attributeName_ + "\" of the object before is incomplete";
    // The first object has to be the root. With rootId 7 it needs id 7, parent 0 and the directory
    // kind; its name is not looked at.
    if (!sawObject_) {
      if (object.id != head_.rootId || object.parent != 0 || object.kind != layout::kKindDirectory)
        return "the first object is not the root directory HEAD names";
      return "";
    }
    // Only the root may have parent 0, and Loader recognises the root by just that.
    if (object.parent == 0) return what + " has no parent";
    // Parents and link targets must come before the objects that name them. This rules out cycles
    // and lets Loader look both up with vnids_.at() without a missing key.
    auto parent = kinds_.find(object.parent);
    if (parent == kinds_.end()) return what + " names parent $" + Hex(object.parent) + ", not defined before it";
    if (parent->second != layout::kKindDirectory) return what + "'s parent $" + Hex(object.parent) + " is no directory";
    if (!ValidName(object.name)) return what + " has no valid name";
    if (object.kind == layout::kKindQELTLink && kinds_.count(object.target) == 0)
      return what + " links to $" + Hex(object.target) + ", not defined before it";
    // Loader passes the size on as a signed 64-bit number.
    if (object.kind == layout::kKindFile && object.size > static_cast<uint64_t>(INT64_MAX))
      return what + " is larger than any file (" + std::to_string(object.size) + " bytes)";
    if (object.kind == layout::kKindSymbolicLink && object.linkText.empty()) return what + " is a link without text";
    return "";
  }

  std::string Data(Fields* fields) {
    DumpData data;
    data.offset = fields->Get<uint64_t>();
    data.bytes = fields->Rest(&data.length);
    if (fields->tooShort()) return "";
    if (!sawObject_ || current_.kind != layout::kKindFile || !attributeName_.empty() || attributesBegun_)
      return "a DATA record that follows no file object";
    // Runs come in ascending order without overlap, and gaps between them are holes. In a file of
    // 100 bytes, 40 bytes at 0 and then 20 at 60 are accepted and dataEnd_ becomes 80; a second
    // run at 30 would be refused. The last 20 bytes are a hole too, which Loader makes by setting
    // the size.
    if (data.length == 0 || data.offset < dataEnd_ || data.offset + data.length > current_.size)
      return "a DATA run of " + std::to_string(data.length) + " bytes at " + std::to_string(data.offset) +
             " does not fit file $" + Hex(current_.id) + " of " + std::to_string(current_.size) + " bytes after " +
             std::to_string(dataEnd_);
    dataEnd_ = data.offset + data.length;
    totals_.dataBytes += data.length;
    return sink_->Data(data);
  }

  std::string Attribute(Fields* fields) {
    DumpAttribute attribute;
    attribute.type = fields->Get<uint32_t>();
    attribute.size = fields->Get<uint32_t>();
    attribute.offset = fields->Get<uint32_t>();
    attribute.name = fields->Name();
    attribute.bytes = fields->Rest(&attribute.length);
    if (fields->tooShort()) return "";
    if (!sawObject_) return "an ATTR record before the first object";
    if (attribute.name.empty() || attribute.name.size() > 255) return "an attribute without a valid name";
    // A name in attributeName_ means that a value is still incomplete, and the next piece must
    // continue it exactly. For a value of 100 bytes, a piece of 60 at offset 0 must be followed by
    // the same name and size at offset 60.
    bool continues = !attributeName_.empty();
    if (continues ? (attribute.name != attributeName_ || attribute.offset != attributeDone_ ||
                     attribute.size != attributeSize_)
                  : attribute.offset != 0)
      return "a piece of attribute \"" + attribute.name + "\" out of its place";
    // The subtraction cannot wrap: offset is 0 or, in a continued value, attributeDone_, which is
    // below the size. An empty piece is allowed only for an empty value, since otherwise it would
    // bring no progress.
    if (attribute.length > attribute.size - attribute.offset || (attribute.length == 0 && attribute.size > 0))
      return "a piece of attribute \"" + attribute.name + "\" longer than the value";
    attributesBegun_ = true;
    attributeDone_ = attribute.offset + attribute.length;
    attributeSize_ = attribute.size;
    // Counted once per whole value, however many pieces it came in.
    if (attributeDone_ == attribute.size) {
      attributeName_.clear();
      totals_.attributes++;
    } else {
      attributeName_ = attribute.name;
    }
    return sink_->Attribute(attribute);
  }

  std::string End(Fields* fields, uint32_t checksumBefore) {
    uint64_t objects = fields->Get<uint64_t>();
    uint64_t records = fields->Get<uint64_t>();
    uint64_t dataBytes = fields->Get<uint64_t>();
    uint64_t attributes = fields->Get<uint64_t>();
    uint32_t wholeFile = fields->Get<uint32_t>();
    // Checked here rather than in Records, because the sink must not be told of the end on the
    // strength of a malformed record.
    if (fields->tooShort() || fields->leftOver()) return "the END record is not of its size";
    if (!sawHead_ || !sawObject_) return "the dump ends before its root";
    if (!attributeName_.empty()) return "attribute \"" + attributeName_ + "\" is incomplete at the end";
    if (wholeFile != checksumBefore) return "the whole-file checksum does not match";
    if (objects != totals_.objects || records != totals_.records || dataBytes != totals_.dataBytes ||
        attributes != totals_.attributes)
      return "the counts of END (" + std::to_string(objects) + " objects, " + std::to_string(records) +
             " records) do not match what came (" + std::to_string(totals_.objects) + ", " +
             std::to_string(totals_.records) + ")";
    return sink_->End(totals_);
  }

  Input* input_;
  DumpSink* sink_;
  DumpHead head_;
  DumpTotals totals_;
  uint64_t recordOffset_ = 0;  // where the record being read began
  uint32_t checksum_ = 0;      // crc32 of the preamble and the crcs of the records before the current one
  bool sawHead_ = false;
  bool sawObject_ = false;
  std::unordered_map<uint64_t, uint8_t> kinds_;  // every object defined so far
  DumpObject current_;                           // the last object
  uint64_t dataEnd_ = 0;                         // where its last data run ended
  bool attributesBegun_ = false;                 // its first attribute came (no data after it)
  std::string attributeName_;                    // the attribute still being pieced together
  // Meaningful only while attributeName_ is not empty: the bytes received so far and the full
  // size.
  uint32_t attributeDone_ = 0, attributeSize_ = 0;
};

}  // namespace

// Opens the input, lets a Reader feed the sink and puts path and position in front of any problem.
// A null sink is replaced by a plain DumpSink, so Reader need not test for one. totals and head
// may be null; they are filled even when the read fails, but not when the file cannot be opened.
bool ReadDump(const std::string& path, DumpSink* sink, std::string* error, DumpTotals* totals, DumpHead* head) {
  Input input;
  std::string problem = input.Open(path);
  if (!problem.empty()) {
    *error = path + ": " + problem;
    return false;
  }
  DumpSink none;
  Reader reader(&input, sink != nullptr ? sink : &none);
  uint64_t offset = 0;
  DumpTotals counted;
  DumpHead read;
  problem = reader.Run(&offset, &counted, &read);
  if (totals != nullptr) *totals = counted;
  if (head != nullptr) *head = read;
  if (problem.empty()) return true;
  *error = path + ": byte " + std::to_string(offset) + (input.compressed() ? " of the uncompressed data" : "") +
           ": " + problem;
  return false;
}

}  // namespace komuhost
