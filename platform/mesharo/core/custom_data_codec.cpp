/*
 * Converts a container's sorted entries to a little-endian byte form and back, and hashes that
 * same form. Going out, a single recursive emitter walks the entries and feeds whichever sink it
 * is given: one counts bytes, one writes them, one hashes them. The encoder therefore runs it
 * twice, first to size the buffer and then to fill it, and the content must not change between the
 * two passes. Coming in, a decoder moves one cursor through the input, checks each claimed length
 * against the bytes still available, and builds a separate entry list that replaces the target's
 * only at the end.
 */
#include "platform/mesharo/core/custom_data_codec.h"

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/mesharo/core/byte_order.h"

namespace mesharo {

namespace {

// Upper bound the decoder puts on an array's element size; it matches the limit documented for
// CCustomData::SetArray, so arrays stored within that limit can be read back.
constexpr std::uint32_t kMaxElementSize = 65536;

// Number of UTF-16 code units ToUtf16 produces for `text`: characters outside the Basic
// Multilingual Plane take two, everything else (including what becomes U+FFFD) one.
std::size_t Utf16Length(std::wstring_view text) {
  // Must agree unit for unit with ForEachUtf16Unit: this number becomes the length prefix and
  // sizes the buffer, while that function produces the units that follow.
  std::size_t n = text.size();
  for (wchar_t wc : text) {
    const auto c = static_cast<char32_t>(wc);
    if (c >= 0x10000 && c < 0x110000) ++n;
  }
  return n;
}

// Calls unit(u) for each UTF-16 code unit ToUtf16 produces for `text`, without building the
// converted string: characters that are not Unicode scalar values become U+FFFD, characters
// outside the Basic Multilingual Plane a surrogate pair.
template <class F>
void ForEachUtf16Unit(std::wstring_view text, F&& unit) {
  for (wchar_t wc : text) {
    char32_t c = static_cast<char32_t>(wc);
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x10000) {
      unit(static_cast<std::uint16_t>(c));
    } else {
      // For example U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D and the lower ten bits
      // 0x200 give 0xDE00.
      c -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
}

bool IsExcluded(const std::uint32_t* excluded, std::uint32_t key) {
  if (!excluded) return false;
  // The scan stops at the first 0, so the list must be terminated by one, and a container key of 0
  // never matches.
  for (const std::uint32_t* k = excluded; *k != 0; ++k)
    if (*k == key) return true;
  return false;
}

// The three consumers of the canonical byte sequence. Encoding, sizing and checksumming all walk
// the same emitter below, so the checksum is by construction a hash of the encoded bytes.
struct SizeSink {
  static constexpr bool kDepthLimited = true;
  std::size_t n = 0;
  void Raw(const void*, std::size_t size) { n += size; }
  // A 4-byte unit count plus two bytes per unit, so three characters of the Basic Multilingual
  // Plane take 10 bytes.
  void Text(std::wstring_view text) { n += 4 + 2 * Utf16Length(text); }
};

// Does no bounds checking: p must point at as many bytes as SizeSink counted for the same content.
struct WriteSink {
  static constexpr bool kDepthLimited = true;
  std::uint8_t* p;
  void Raw(const void* data, std::size_t size) {
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(p, data, size);
    p += size;
  }
  void Text(std::wstring_view text) {
    StoreLE(p, static_cast<std::uint32_t>(Utf16Length(text)));
    p += 4;
    ForEachUtf16Unit(text, [this](std::uint16_t u) {
      StoreLE(p, u);
      p += 2;
    });
  }
};

// Carries the running hash in h, so feeding the content in pieces gives the same result as hashing
// it in one run. It has no depth limit because it needs no buffer and its caller has no way to
// report a failure.
struct HashSink {
  static constexpr bool kDepthLimited = false;
  std::uint32_t h = kFnv1aOffsetBasis;
  void Raw(const void* data, std::size_t size) { h = Fnv1a32(data, size, h); }
  void Text(std::wstring_view text) {
    std::uint8_t b[4];
    StoreLE(b, static_cast<std::uint32_t>(Utf16Length(text)));
    Raw(b, 4);
    // Each unit little-endian, low byte first, as in the encoding.
    ForEachUtf16Unit(text, [this](std::uint16_t u) {
      h = (h ^ (u & 0xFFu)) * kFnv1aPrime;
      h = (h ^ (u >> 8)) * kFnv1aPrime;
    });
  }
};

// The type of v decides how many bytes are emitted, so callers cast to the exact width of the
// field. Going through StoreLE keeps the bytes the same on hosts of either byte order.
template <class Sink, class T>
void Put(Sink& s, T v) {
  std::uint8_t b[sizeof(T)];
  StoreLE(b, v);
  s.Raw(b, sizeof(T));
}

}  // namespace

const char* CustomDataDecodeStatusName(CustomDataDecodeStatus status) {
  switch (status) {
    case CustomDataDecodeStatus::kOk:
      return "ok";
    case CustomDataDecodeStatus::kTruncated:
      return "truncated";
    case CustomDataDecodeStatus::kBadMagic:
      return "bad magic";
    case CustomDataDecodeStatus::kUnsupportedVersion:
      return "unsupported version";
    case CustomDataDecodeStatus::kBadTypeTag:
      return "bad type tag";
    case CustomDataDecodeStatus::kBadBool:
      return "bad boolean";
    case CustomDataDecodeStatus::kBadElementSize:
      return "bad array element size";
    case CustomDataDecodeStatus::kKeyOrder:
      return "keys not in ascending order";
    case CustomDataDecodeStatus::kTooDeep:
      return "nested too deep";
    case CustomDataDecodeStatus::kLengthExceedsInput:
      return "length exceeds input";
    case CustomDataDecodeStatus::kTrailingBytes:
      return "trailing bytes";
  }
  // Reached only by a value that is none of the enumerators, so the caller still gets a usable
  // string.
  return "unknown";
}

// The aliases name private types of CCustomData, which are reachable here because CustomDataCodec
// is its friend.
struct CustomDataCodec::Impl {
  using Entry = CCustomData::Entry;
  using Value = CCustomData::Value;
  using ArrayValue = CCustomData::ArrayValue;
  using Text = CCustomData::Text;
  using Bytes = CCustomData::Bytes;
  using Array = CCustomData::Array;
  using Nested = CCustomData::Nested;
  using EntryList = CCustomData::EntryList;

  // Emits `body` (the entry count, then the entries) of `c`. Nested containers are reached only
  // through their parent, whose lock the caller holds, so they are not locked again. Returns false
  // when a depth-limited sink meets content nested deeper than kCustomDataMaxDepth.
  template <class Sink>
  static bool EmitBody(const EntryList& entries, Sink& s, const std::uint32_t* excluded,
                       int depth) {
    // The outermost container is depth 1, here and in the decoder, so both accept 64 levels and
    // refuse the 65th.
    if (Sink::kDepthLimited && depth > kCustomDataMaxDepth) return false;
    std::size_t count = entries.size();
    // The count precedes the entries, so excluded keys must be taken off before it is written:
    // five entries with two excluded give a count of 3.
    if (excluded) {
      for (const Entry& e : entries)
        if (IsExcluded(excluded, e.key)) --count;
    }
    Put(s, static_cast<std::uint32_t>(count));
    for (const Entry& e : entries) {
      if (excluded && IsExcluded(excluded, e.key)) continue;
      Put(s, e.key);
      // The variant index is written as the type tag. The order of the alternatives in Value must
      // therefore stay in step with CustomDataType, or stored data would be read as the wrong
      // type.
      Put(s, static_cast<std::uint8_t>(e.value.index()));
      switch (static_cast<CustomDataType>(e.value.index())) {
        case CustomDataType::kNone:
          break;  // never stored
        case CustomDataType::kUInt32:
          Put(s, std::get<std::uint32_t>(e.value));
          break;
        case CustomDataType::kUInt64:
          Put(s, std::get<std::uint64_t>(e.value));
          break;
        case CustomDataType::kInt32:
          Put(s, static_cast<std::uint32_t>(std::get<std::int32_t>(e.value)));
          break;
        case CustomDataType::kFloat:
          // Copies the bit pattern, so negative zero and NaN payloads survive a round trip and
          // affect the checksum.
          Put(s, std::bit_cast<std::uint32_t>(std::get<float>(e.value)));
          break;
        case CustomDataType::kDouble:
          Put(s, std::bit_cast<std::uint64_t>(std::get<double>(e.value)));
          break;
        case CustomDataType::kBool:
          Put(s, static_cast<std::uint8_t>(std::get<bool>(e.value) ? 1 : 0));
          break;
        case CustomDataType::kString:
          s.Text(std::get<Text>(e.value)->view());
          break;
        case CustomDataType::kBytes: {
          const auto& bytes = *std::get<Bytes>(e.value);
          Put(s, static_cast<std::uint64_t>(bytes.size()));
          s.Raw(bytes.data(), bytes.size());
          break;
        }
        case CustomDataType::kArray: {
          const auto& a = *std::get<Array>(e.value);
          Put(s, a.element_size);
          // The count is in elements, not bytes: 12 bytes with an element size of 4 are written as
          // 3. The element size must not be 0 here.
          Put(s, static_cast<std::uint64_t>(a.bytes.size() / a.element_size));
          s.Raw(a.bytes.data(), a.bytes.size());
          break;
        }
        case CustomDataType::kCustom:
          // The exclusion list goes down unchanged, so a key is left out at every level. A depth
          // failure travels straight back up and ends the walk.
          if (!EmitBody(std::get<Nested>(e.value).entries, s, excluded, depth + 1)) return false;
          break;
      }
    }
    return true;
  }

  // Reads one buffer. `pending_` is the smallest number of bytes that the entries still to come
  // in the enclosing containers need; every length is checked against the bytes left minus that,
  // so the sum of all reservations stays proportional to the input.
  class Decoder {
   public:
    // The scratch buffer belongs to the thread, not to this object, so two decoders active on one
    // thread would share it. Nested containers are read by recursion within one decoder, and each
    // string is converted before the next one is loaded.
    Decoder(const std::uint8_t* data, std::size_t size)
        : begin_(data), p_(data), end_(data + size), scratch_(Scratch()) {}
    ~Decoder() {
      // Resizing would keep the capacity, so swapping with an empty string is what gives the
      // memory back.
      if (scratch_.capacity() > kKeptScratchUnits) std::u16string().swap(scratch_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    CustomDataDecodeResult Run(EntryList& out) {
      // Each step runs only if the one before succeeded. The value of the expression is dropped
      // because Fail has already recorded the reason in result_, which otherwise keeps its initial
      // kOk.
      Header() && Body(out, 1) && (p_ == end_ || Fail(CustomDataDecodeStatus::kTrailingBytes));
      return result_;
    }

   private:
    // Strings are copied out of the (possibly unaligned) input into UTF-16 units here before
    // conversion. The buffer is kept per thread across decodes, unless a long string grew it.
    static constexpr std::size_t kKeptScratchUnits = 4096;
    static std::u16string& Scratch() {
      thread_local std::u16string scratch;
      return scratch;
    }

    bool Header() {
      // One check covers both the magic and the version, so the reads below need none of their
      // own.
      if (!Need(kHeaderBytes)) return false;
      if (std::memcmp(p_, kMagic, sizeof(kMagic)) != 0)
        return Fail(CustomDataDecodeStatus::kBadMagic);
      p_ += sizeof(kMagic);
      if (LoadLE<std::uint16_t>(p_) != kVersion)
        return Fail(CustomDataDecodeStatus::kUnsupportedVersion);
      p_ += 2;
      return true;
    }

    // Bytes the current value may use. The subtraction is unsigned, so pending_ must never exceed
    // the bytes left; checking every read against this budget before moving p_ keeps that true.
    std::size_t Budget() const { return static_cast<std::size_t>(end_ - p_) - pending_; }

    // Records the cursor as the error position, so callers leave p_ on the offending field until
    // its check has passed. Returns false so that a check can fail and return in one statement.
    bool Fail(CustomDataDecodeStatus status) {
      result_.status = status;
      result_.offset = static_cast<std::size_t>(p_ - begin_);
      return false;
    }
    bool Need(std::size_t n) { return n <= Budget() || Fail(CustomDataDecodeStatus::kTruncated); }

    // Reads without checking; the caller must have had Need succeed for these bytes.
    template <class T>
    T Take() {
      const T v = LoadLE<T>(p_);
      p_ += sizeof(T);
      return v;
    }

    bool Body(EntryList& out, int depth) {
      if (depth > kCustomDataMaxDepth) return Fail(CustomDataDecodeStatus::kTooDeep);
      if (!Need(4)) return false;
      const std::uint32_t count = LoadLE<std::uint32_t>(p_);
      // Dividing the budget avoids overflow from multiplying an untrusted count. With 94 bytes
      // left, (94 - 4) / 6 allows at most 15 entries.
      if (count > (Budget() - 4) / kMinEntryBytes)
        return Fail(CustomDataDecodeStatus::kLengthExceedsInput);
      p_ += 4;
      // Bounded by the check above: an entry takes at most 24 bytes in memory and at least 6 in
      // the input, so this reserves no more than about four times the input.
      out.reserve(count);
      pending_ += std::size_t{count} * kMinEntryBytes;
      for (std::uint32_t i = 0; i < count; ++i) {
        // Releases this entry's own share so its value can use it, while the shares of its later
        // siblings stay reserved. In the first of three entries, 12 bytes remain out of reach,
        // even for a container nested in it.
        pending_ -= kMinEntryBytes;
        if (!Need(5)) return false;
        const std::uint32_t key = LoadLE<std::uint32_t>(p_);
        // Strictly ascending keys rule out duplicates and give the sorted order that entry lookup
        // relies on. The test on i keeps back() from being called on an empty list.
        if (i > 0 && key <= out.back().key) return Fail(CustomDataDecodeStatus::kKeyOrder);
        p_ += 4;
        const std::uint8_t tag = *p_;
        Entry& e = out.emplace_back();
        e.key = key;
        if (!ValueOf(tag, e.value, depth)) return false;
      }
      return true;
    }

    bool ValueOf(std::uint8_t tag, Value& v, int depth) {
      // Kept so that an unknown tag is reported at its own offset rather than one byte later.
      const std::uint8_t* const tag_pos = p_;
      ++p_;
      switch (static_cast<CustomDataType>(tag)) {
        case CustomDataType::kUInt32:
          if (!Need(4)) return false;
          v.emplace<std::uint32_t>(Take<std::uint32_t>());
          return true;
        case CustomDataType::kUInt64:
          if (!Need(8)) return false;
          v.emplace<std::uint64_t>(Take<std::uint64_t>());
          return true;
        case CustomDataType::kInt32:
          if (!Need(4)) return false;
          v.emplace<std::int32_t>(static_cast<std::int32_t>(Take<std::uint32_t>()));
          return true;
        case CustomDataType::kFloat:
          if (!Need(4)) return false;
          v.emplace<float>(std::bit_cast<float>(Take<std::uint32_t>()));
          return true;
        case CustomDataType::kDouble:
          if (!Need(8)) return false;
          v.emplace<double>(std::bit_cast<double>(Take<std::uint64_t>()));
          return true;
        case CustomDataType::kBool:
          if (!Need(1)) return false;
          if (*p_ > 1) return Fail(CustomDataDecodeStatus::kBadBool);
          v.emplace<bool>(*p_++ == 1);
          return true;
        case CustomDataType::kString: {
          if (!Need(4)) return false;
          const std::uint32_t units = LoadLE<std::uint32_t>(p_);
          // The 4 bytes of the count itself come off first: a budget of 20 allows 8 units. Need(4)
          // above keeps the subtraction from wrapping.
          if (units > (Budget() - 4) / 2) return Fail(CustomDataDecodeStatus::kLengthExceedsInput);
          p_ += 4;
          scratch_.resize(units);
          // On little-endian hosts the input already has the memory layout of char16_t, so one
          // copy does; other hosts assemble each unit, with Take moving the cursor.
          if constexpr (std::endian::native == std::endian::little) {
            if (units) std::memcpy(scratch_.data(), p_, std::size_t{units} * 2);
            p_ += std::size_t{units} * 2;
          } else {
            for (char16_t& u : scratch_) u = static_cast<char16_t>(Take<std::uint16_t>());
          }
          v.emplace<Text>(FromUtf16(scratch_));
          return true;
        }
        case CustomDataType::kBytes: {
          if (!Need(8)) return false;
          const std::uint64_t size = LoadLE<std::uint64_t>(p_);
          // Compared as 64 bits before the cast below, so a huge size cannot be cut down to a
          // small one where size_t is 32 bits.
          if (size > Budget() - 8) return Fail(CustomDataDecodeStatus::kLengthExceedsInput);
          p_ += 8;
          const auto n = static_cast<std::size_t>(size);
          v.emplace<Bytes>(std::vector<std::uint8_t>(p_, p_ + n));
          p_ += n;
          return true;
        }
        case CustomDataType::kArray: {
          if (!Need(12)) return false;
          const std::uint32_t element_size = LoadLE<std::uint32_t>(p_);
          // Zero has to be refused before the division that checks the count.
          if (element_size == 0 || element_size > kMaxElementSize)
            return Fail(CustomDataDecodeStatus::kBadElementSize);
          const std::uint64_t count = LoadLE<std::uint64_t>(p_ + 4);
          // Also guarantees that the multiplication below cannot overflow. With a budget of 52 and
          // 4-byte elements, (52 - 12) / 4 allows 10 elements.
          if (count > (Budget() - 12) / element_size)
            return Fail(CustomDataDecodeStatus::kLengthExceedsInput);
          p_ += 12;
          const auto n = static_cast<std::size_t>(count) * element_size;
          auto& a = *v.emplace<Array>();
          a.element_size = element_size;
          a.bytes.assign(p_, p_ + n);
          p_ += n;
          return true;
        }
        case CustomDataType::kCustom: {
          auto& nested = v.emplace<Nested>();
          // Decodes straight into the stored value. The recursion is bounded by the depth check at
          // the top of Body, so input cannot drive the stack arbitrarily deep.
          return Body(nested.entries, depth + 1);
        }
        case CustomDataType::kNone:
          break;
      }
      // Reached for tag 0 and for every tag above 10, which match no case that returns.
      p_ = tag_pos;
      return Fail(CustomDataDecodeStatus::kBadTypeTag);
    }

    const std::uint8_t* const begin_;
    const std::uint8_t* p_;
    const std::uint8_t* const end_;
    std::size_t pending_ = 0;
    std::u16string& scratch_;
    CustomDataDecodeResult result_;
  };
};

std::size_t CustomDataCodec::EncodedSize(const CCustomData& data) {
  CXSingleLock lock(&data.section_);
  SizeSink s;
  // 0 cannot be mistaken for a real size, since even an empty container takes 10 bytes: the 6-byte
  // header and a 4-byte count.
  if (!Impl::EmitBody(data.entries_, s, nullptr, 1)) return 0;
  return kHeaderBytes + s.n;
}

void CustomDataCodec::EncodeTo(const CCustomData& data, std::uint8_t* out) {
  CXSingleLock lock(&data.section_);
  WriteSink s{out};
  s.Raw(kMagic, sizeof(kMagic));
  Put(s, kVersion);
  // The result is ignored because the precondition, a nonzero EncodedSize, already rules out the
  // depth failure.
  Impl::EmitBody(data.entries_, s, nullptr, 1);
}

bool CustomDataCodec::Encode(const CCustomData& data, std::vector<std::uint8_t>& out) {
  // Held across sizing and writing so that another thread cannot change the content in between.
  // Both calls lock the section again, which works because it is re-entrant.
  CXSingleLock lock(&data.section_);
  const std::size_t size = EncodedSize(data);
  if (size == 0) return false;
  const std::size_t start = out.size();
  out.resize(start + size);
  EncodeTo(data, out.data() + start);
  return true;
}

CustomDataDecodeResult CustomDataCodec::Decode(const std::uint8_t* data, std::size_t size,
                                               CCustomData& out) {
  // Decode into fresh storage and swap it in: `data` may point into `out`'s own values.
  Impl::EntryList entries;
  CustomDataDecodeResult result;
  if (!data) {
    result.status = CustomDataDecodeStatus::kTruncated;
  } else {
    result = Impl::Decoder(data, size).Run(entries);
    // A failed decode can leave entries already read, and a last one without a value; dropping
    // them makes the target end up empty.
    if (!result.ok()) entries.clear();
  }
  // Taken only for the swap, so other threads are not held up by the decoding. The lock is
  // declared after entries and so is released first; the old content is freed after that.
  CXSingleLock lock(&out.section_);
  out.entries_.swap(entries);
  return result;
}

std::uint32_t CustomDataCodec::Checksum(const CCustomData& data,
                                        const std::uint32_t* excludedKeys) {
  CXSingleLock lock(&data.section_);
  HashSink s;
  // Cannot fail, as HashSink sets no depth limit. Without exclusions the result equals the hash of
  // the encoded bytes after the 6-byte header.
  Impl::EmitBody(data.entries_, s, excludedKeys, 1);
  return s.h;
}

}  // namespace mesharo
