// RESP encoding and the reply reader built on hiredis's redisReader.
#include "common/db/resp.h"

#include <hiredis/read.h>

#include <algorithm>
#include <charconv>
#include <new>

namespace kiv::db {
namespace {

void AppendHeader(std::string& out, char kind, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), n);
  (void)ec;  // 24 digits always hold a size_t
  out.push_back(kind);
  out.append(digits, end);
  out.append("\r\n", 2);
}

// The reader builds Reply values in place: the root lives in the ReplyReader being drained (set around
// each redisReaderGetReply call on this thread; a reply split across feeds keeps growing there), elements
// inside their parent's vector. So no object is allocated per reply, and nothing is freed through the
// reader.
thread_local Reply* current_root = nullptr;

// An array header's count is only a claim until its elements arrive (hiredis accepts up to INT_MAX), so
// room is made for at most this many up front and the rest as they come. Sizing the vector for the claim
// made a bare "*2147483647\r\n" ask for 150 GB.
constexpr size_t kMaxArrayReserve = 1024;

Reply* Slot(const redisReadTask* task) {
  if (task->parent != nullptr) {
    // Elements arrive in order, so idx is the next one. Growing the parent moves only finished siblings:
    // the reader holds no pointer into them any more.
    auto* parent = static_cast<Reply*>(task->parent->obj);
    auto idx = static_cast<size_t>(task->idx);
    if (parent->elements.size() <= idx) parent->elements.resize(idx + 1);
    return &parent->elements[idx];
  }
  *current_root = Reply{};
  return current_root;
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  Reply* r = Slot(task);
  switch (task->type) {
    case REDIS_REPLY_ERROR:
      r->type = Reply::Type::kError;
      break;
    case REDIS_REPLY_STATUS:
      r->type = Reply::Type::kStatus;
      break;
    default:
      r->type = Reply::Type::kString;
      break;
  }
  r->str.assign(str, len);
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  Reply* r = Slot(task);
  r->type = Reply::Type::kArray;
  r->elements.reserve(std::min(elements > 0 ? static_cast<size_t>(elements) : 0, kMaxArrayReserve));
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  Reply* r = Slot(task);
  r->type = Reply::Type::kInteger;
  r->integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) {
  Reply* r = Slot(task);
  r->type = Reply::Type::kNil;
  return r;
}

void FreeObject(void*) {}

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil, FreeObject};

}  // namespace

void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  AppendHeader(out, '*', args.size());
  for (const auto& a : args) {
    AppendHeader(out, '$', a.size());
    out.append(a);
    out.append("\r\n", 2);
  }
}

Result<Reply> ToResult(Reply&& reply) {
  Result<Reply> r;
  if (reply.type == Reply::Type::kError) {
    r.err = Error(std::move(reply.str));
    return r;
  }
  r.value = std::move(reply);
  return r;
}

ReplyReader::ReplyReader() {
  reader_ = redisReaderCreateWithFunctions(&kFunctions);
  if (reader_ == nullptr) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

void ReplyReader::Feed(const char* data, size_t len) { redisReaderFeed(reader_, data, len); }

ReplyReader::Status ReplyReader::Next(Reply* out) {
  void* obj = nullptr;
  current_root = &root_;
  int rc = redisReaderGetReply(reader_, &obj);
  current_root = nullptr;
  if (rc != REDIS_OK) return Status::kProtocolError;
  if (obj == nullptr) return Status::kNeedMore;
  *out = std::move(root_);
  return Status::kReply;
}

std::string ReplyReader::error() const {
  return reader_->err != 0 ? std::string(reader_->errstr) : std::string();
}

void ReplyReader::Reset() {
  redisReaderFree(reader_);
  reader_ = redisReaderCreateWithFunctions(&kFunctions);
  if (reader_ == nullptr) throw std::bad_alloc();
}

}  // namespace kiv::db
