// Packet: an immutable chunk of a station's file (1 to 1024 bytes), or the
// empty Packet that marks the end of the song. One allocation per chunk,
// shared by every listener of the station; copying a Packet copies a pointer.
//
// Thread-safety: immutable once made; copies may be used from any thread.
#ifndef VELMORA_PKG_SERVER_PACKET_H_
#define VELMORA_PKG_SERVER_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace velmora::server {

class Packet {
 public:
  // The end-of-song marker.
  Packet() = default;

  // A new chunk holding a copy of `bytes`.
  static Packet Copy(std::span<const uint8_t> bytes) {
    Packet p;
    if (bytes.empty()) return p;
    auto data = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
    std::memcpy(data.get(), bytes.data(), bytes.size());
    p.data_ = std::move(data);
    p.size_ = bytes.size();
    return p;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_.get(); }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

  // True when both share one allocation (or both are markers).
  bool SameAs(const Packet& o) const { return data_ == o.data_ && size_ == o.size_; }

 private:
  std::shared_ptr<const uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_PACKET_H_
