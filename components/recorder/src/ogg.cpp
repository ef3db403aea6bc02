#include "ogg.h"

#include <quon_base/fatal.h>

namespace quon_recorder {

namespace {

// The most a page can carry: 255 segments of 255 bytes.
constexpr int kMaxPageBody = 255 * 255;

}  // namespace

OggPages::OggPages(std::uint32_t serial) {
  if (ogg_stream_init(&state_, static_cast<int>(serial)) != 0) quon_base::fatal("ogg stream without memory");
}

OggPages::~OggPages() {
  ogg_stream_clear(&state_);
}

std::expected<void, IoError> OggPages::write_packet(std::span<const std::uint8_t> packet,
                                                    std::uint64_t granule, PacketEnd end, PieceFile& out) {
  ogg_packet op{};
  // libogg only reads the packet.
  op.packet = const_cast<unsigned char*>(packet.data());
  op.bytes = static_cast<long>(packet.size());
  op.b_o_s = packet_number_ == 0 ? 1 : 0;
  op.e_o_s = end == PacketEnd::Stream ? 1 : 0;
  op.granulepos = static_cast<ogg_int64_t>(granule);
  op.packetno = packet_number_++;
  if (ogg_stream_packetin(&state_, &op) != 0) quon_base::fatal("ogg stream without memory");
  if (end == PacketEnd::None) return {};
  ogg_page page;
  // libogg's plain flush cuts pages at about 4 KB; the fill size lets a page grow until the caller ends it
  // or its segment table is full.
  while (ogg_stream_flush_fill(&state_, &page, kMaxPageBody) != 0) {
    auto header = out.write({page.header, static_cast<std::size_t>(page.header_len)});
    if (!header) return header;
    auto body = out.write({page.body, static_cast<std::size_t>(page.body_len)});
    if (!body) return body;
  }
  return {};
}

}  // namespace quon_recorder
