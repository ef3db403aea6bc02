// The Ogg page writer of a run: one logical stream (one serial number) over libogg, its pages written into
// whichever piece file is current. Pages are cut only where the caller ends one (or where a page's segment
// table is full), so a piece can always be closed on a page boundary. The first page carries the
// beginning-of-stream flag, the page of a packet that ends the stream the end-of-stream flag; page numbers
// and granule positions run on across piece files.
#pragma once

#include "piece_file.h"
#include "quon_recorder/io_error.h"

#include <ogg/ogg.h>

#include <cstdint>
#include <expected>
#include <span>

namespace quon_recorder {

enum class PacketEnd {
  None,    // the page stays open for more packets
  Page,    // the packet ends its page
  Stream,  // the packet is the last of the stream
};

class OggPages {
 public:
  explicit OggPages(std::uint32_t serial);
  ~OggPages();
  OggPages(const OggPages&) = delete;
  OggPages& operator=(const OggPages&) = delete;

  // Adds the packet with its granule position; when it ends the page or the stream, writes the pages
  // gathered so far into `out`.
  std::expected<void, IoError> write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule,
                                            PacketEnd end, PieceFile& out);

 private:
  ogg_stream_state state_{};
  std::int64_t packet_number_ = 0;
};

}  // namespace quon_recorder
