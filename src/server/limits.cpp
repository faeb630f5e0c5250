/*
 * The bucket runs no timer but refills from elapsed time inside Take; the counter changes its two
 * maps together under one lock, Release undoing what Acquire recorded.
 */
#include "server/limits.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace kiv::server {

bool TokenBucket::Take(int64_t now_ns) {
  if (rate_ <= 0) return true;
  if (last_ns_ >= 0 && now_ns > last_ns_) {
    // At rate 5, a bucket left at 0 holds 1.5 tokens 0.3 s later: one caller passes and 0.5 stays.
    tokens_ = std::min(burst_, tokens_ + double(now_ns - last_ns_) * rate_ / 1e9);
  }
  // An earlier time leaves the mark alone, so no interval is credited twice.
  if (last_ns_ < 0 || now_ns > last_ns_) last_ns_ = now_ns;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

size_t SourceCounter::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

SourceCounter::Key SourceCounter::KeyOf(const boost::asio::ip::address& a) {
  if (a.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

bool SourceCounter::Acquire(int64_t fd, const boost::asio::ip::address& source) {
  if (max_ == 0) return true;
  Key key = KeyOf(source);
  auto s = state_.Lock();
  uint32_t& open = s->open[key];
  // Refusing leaves no zero entry behind: max_ is at least 1 here, so a new source passes.
  if (open >= max_) return false;
  ++open;
  s->source_of[fd] = key;
  return true;
}

void SourceCounter::Release(int64_t fd) {
  if (max_ == 0) return;
  auto s = state_.Lock();
  auto it = s->source_of.find(fd);
  if (it == s->source_of.end()) return;
  auto open = s->open.find(it->second);
  // Erasing at 0 keeps departed sources from piling up in the map.
  if (open != s->open.end() && --open->second == 0) s->open.erase(open);
  s->source_of.erase(it);
}

uint32_t SourceCounter::Count(const boost::asio::ip::address& source) {
  auto s = state_.Lock();
  auto it = s->open.find(KeyOf(source));
  return it == s->open.end() ? 0 : it->second;
}

}  // namespace kiv::server
