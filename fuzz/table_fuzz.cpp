// Drives the payoff table's byte form and its merge: FromBytes of the input itself and of the
// input resealed with its checksum (so that the checks behind the checksum are reached too),
// then tables built from the input, their round trips through ToBytes and FromBytes, and the
// laws of Merge on them.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "checksum/checksum.hpp"
#include "fuzz_input.hpp"
#include "league/payoff_table.hpp"

namespace {

using fuzz::Check;
using league::PayoffTable;
using league::TableError;

// A table whose byte form is exactly `bytes`, or an error and no table. Byte forms that name
// more than 4096 players are skipped: the table's storage is 24 N^2 bytes, which is the
// memory the form asks for, not a fault of the parser.
void CheckParse(std::string_view bytes) {
  if (bytes.size() >= 20) {
    std::uint64_t players = 0;
    for (int i = 0; i < 8; ++i) {
      players |= std::uint64_t{static_cast<unsigned char>(bytes[12 + static_cast<std::size_t>(i)])}
                 << (8 * i);
    }
    if (players > 4096) {
      return;
    }
  }
  const league::TableParse r = PayoffTable::FromBytes(bytes);
  Check(r.Table.has_value() == r.Error.empty(), "FromBytes: a table or an error, never both");
  if (r.Table) {
    Check(r.Table->ToBytes() == bytes, "FromBytes: a table that parses writes back the same");
  }
}

PayoffTable TableFrom(fuzz::Input& in, std::int64_t players) {
  PayoffTable t(players);
  for (std::size_t op = in.Count(24); op > 0; --op) {
    const auto pick = in.Take<std::uint8_t>();
    const auto i = static_cast<std::int64_t>(in.Take<std::uint8_t>() % (players + 1));
    const auto j = static_cast<std::int64_t>(in.Take<std::uint8_t>() % (players + 1));
    // Mostly small counts, sometimes any, so that sums near the int64 range are reached.
    const auto count = [&] {
      return pick < 200 ? static_cast<std::int64_t>(in.Take<std::uint8_t>() % 7)
                        : in.Take<std::int64_t>();
    };
    const std::int64_t w = count();
    const std::int64_t l = count();
    const std::int64_t d = count();
    if (pick % 17 == 0) {
      (void)t.Retire(i);
    } else {
      const PayoffTable before = t;
      const league::TableStatus s = t.Record(i, j, w, l, d);
      Check(s.Code == TableError::None || t == before, "Record: a refusal changes nothing");
    }
  }
  return t;
}

PayoffTable Merged(PayoffTable into, const PayoffTable& from, bool* ok) {
  const PayoffTable before = into;
  const league::TableStatus s = into.Merge(from);
  Check(s.Code == TableError::None || into == before, "Merge: a refusal changes nothing");
  *ok = *ok && s.Code == TableError::None;
  return into;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  CheckParse(raw);
  if (size >= 8) {
    std::string sealed(raw.substr(0, size - 8));
    checksum::AppendLittle64(sealed, checksum::Xxh3(sealed));
    CheckParse(sealed);
  }

  fuzz::Input in(std::span(data, size));
  const auto players = static_cast<std::int64_t>(in.Take<std::uint8_t>() % 6);
  const PayoffTable a = TableFrom(in, players);
  const PayoffTable b = TableFrom(in, players);
  const PayoffTable c = TableFrom(in, players);
  for (const PayoffTable* t : {&a, &b, &c}) {
    const league::TableParse back = PayoffTable::FromBytes(t->ToBytes());
    Check(back.Table.has_value() && *back.Table == *t, "FromBytes(ToBytes(t)) == t");
  }
  // The laws hold wherever no merge overflows.
  bool ok = true;
  const PayoffTable ab = Merged(a, b, &ok);
  const PayoffTable ba = Merged(b, a, &ok);
  const PayoffTable abc = Merged(ab, c, &ok);
  const PayoffTable bc = Merged(b, c, &ok);
  const PayoffTable aBc = Merged(a, bc, &ok);
  if (ok) {
    Check(ab == ba, "Merge: commutative");
    Check(abc == aBc, "Merge: associative");
    Check(ab.ToBytes() == ba.ToBytes(), "Merge: equal tables, equal bytes");
  }
  PayoffTable stranger(players + 1);
  PayoffTable into = a;
  Check(into.Merge(stranger).Code == TableError::SizeMismatch && into == a,
        "Merge: tables of other sizes are refused and nothing changes");
  return 0;
}
