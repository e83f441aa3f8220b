// The selection area of qelt._qelt: opponent bots, the seeded generator and the
// rating-spread selector, with the same picks as C++ for the same seed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arena/arena.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "prng/generator.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

constexpr const char* kSelectDiverseDoc =
    R"(Draws exactly `n` opponents from `pool` (none when the pool is empty or n <= 0), the same
picks as the C++ selector for the same seed, pool and order.

Reorders `pool`, a list, in place by rating, highest first (equal ratings keep their order,
NaN ratings go last), as the C++ selector reorders its pool. When the pool holds at least n
bots, picks the positions floor((i / n) * m) for i = 0..n-1 (m = len(pool)), spread evenly
from the strongest; otherwise appends whole random permutations of the pool until n are
taken. The selection is then shuffled. `rng` is a qelt.Generator, whose state the draws
advance, or an int seed; it is used only when the pool is not empty. Returns
new Bot objects, copies of the chosen ones.)";

constexpr const char* kBotInitDoc =
    R"(An opponent bot; rating_mu is a number, higher is stronger.)";

constexpr const char* kGeneratorInitDoc =
    R"(A generator seeded with `seed`, an integer in 0 ..< 2**64.)";

}  // namespace

// Bot is registered first. Both the pool checks in select_diverse and Ratings.bots use isinstance
// against this registered type.
void BindSelect(py::module_& m) {
  py::class_<arena::BotRecord> bot(m, "Bot",
                                   "One opponent bot in a pool. Its repr never shows the secret.");
  // Each argument goes through the same strict converter its property uses, and errors name the
  // Python argument. endpoint_url, secret and rating_mu default to '', '' and 0.0.
  bot.def(py::init([](py::handle botId, py::handle name, py::handle endpointUrl, py::handle secret,
                      py::handle ratingMu) {
            return arena::BotRecord{ToText(botId, "bot_id"), ToText(name, "name"),
                                    ToText(endpointUrl, "endpoint_url"), ToText(secret, "secret"),
                                    ToDouble(ratingMu, "rating_mu")};
          }),
          py::arg("bot_id"), py::arg("name"), py::arg("endpoint_url") = "", py::arg("secret") = "",
          py::arg("rating_mu") = 0.0, kBotInitDoc);
  // Each property is bound with the converter named here, so an assigned value passes through that
  // converter before it is stored in the record.
  ConvertedField(bot, "bot_id", &arena::BotRecord::BotID, TextField);
  ConvertedField(bot, "name", &arena::BotRecord::Name, TextField);
  ConvertedField(bot, "endpoint_url", &arena::BotRecord::EndpointURL, TextField);
  ConvertedField(bot, "secret", &arena::BotRecord::Secret, TextField,
                 "goes with endpoint_url; never shown");
  ConvertedField(bot, "rating_mu", &arena::BotRecord::RatingMu, NumberField, "higher is stronger");
  bot.def("__repr__",
          [](const arena::BotRecord& b) {
            // Uses Python's own repr of a str, so quotes and escapes appear as Python would show
            // them.
            const auto quoted = [](const std::string& s) {
              return py::repr(py::str(s)).cast<std::string>();
            };
            // Every field except secret appears in the repr.
            return "Bot(bot_id=" + quoted(b.BotID) + ", name=" + quoted(b.Name) +
                   ", endpoint_url=" + quoted(b.EndpointURL) +
                   ", rating_mu=" + ReprFloat(b.RatingMu) + ")";
          })
      // Pickled whole, the secret included: a bot that moves to another process must still
      // reach its endpoint. (Only the repr hides the secret.)
      .def(py::pickle(
          [](const arena::BotRecord& b) {
            return py::make_tuple(b.BotID, b.Name, b.EndpointURL, b.Secret, b.RatingMu);
          },
          [](const py::tuple& state) {
            // The five items are read back in the order the getter wrote them, using the same
            // converters as the constructor.
            const py::tuple t = StateTuple(state, "Bot", 5);
            return arena::BotRecord{
                ToText(t[0], "Bot state: bot_id"), ToText(t[1], "Bot state: name"),
                ToText(t[2], "Bot state: endpoint_url"), ToText(t[3], "Bot state: secret"),
                ToDouble(t[4], "Bot state: rating_mu")};
          }));

  // The methods advance the wrapped generator in place. A Generator passed to select_diverse
  // carries on from where those draws left off.
  py::class_<prng::Generator>(m, "Generator",
                              "A seeded pseudo-random generator whose output depends on the "
                              "seed alone: the same numbers as the C++ generator of the same "
                              "seed. Not for secrets.")
      .def(py::init([](py::handle seed) { return prng::Generator(ToUInt64(seed, "seed")); }),
           py::arg("seed"), kGeneratorInitDoc)
      .def("next", &prng::Generator::Next, "The next 64 uniformly random bits, as an int.")
      .def(
          "below",
          [](prng::Generator& g, py::handle bound) { return g.Below(ToUInt64(bound, "bound")); },
          py::arg("bound"),
          "A uniform integer in [0, bound); "
          "0 when bound is 0.")
      .def(
          "permutation",
          [](prng::Generator& g, py::handle k) {
            // k is converted as signed, so a negative k reaches Permutation, which the docstring
            // says gives an empty list. The memory check counts such a k as 0.
            const std::int64_t count = ToInt64(k, "k");
            // The permutation and its list of ints (an int object a position).
            RequireMemory("k", static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)),
                          8 + 40);
            return g.Permutation(count);
          },
          py::arg("k"),
          "A uniformly random "
          "permutation of 0..k-1 (empty for k <= 0).");

  m.def(
      "select_diverse",
      [](py::handle poolObj, py::handle n, py::handle rngObj) {
        // pool must be a real list, because at the end it is reordered in place by assigning to
        // its items.
        if (!py::isinstance<py::list>(poolObj)) {
          throw py::type_error(Label("pool") + " must be a list, not " +
                               Py_TYPE(poolObj.ptr())->tp_name);
        }
        const auto pool = py::reinterpret_borrow<py::list>(poolObj);
        const std::int64_t count = ToInt64(n, "n");
        // ToGenerator returns either the caller's Generator or one it builds from an int seed into
        // seeded. rng may refer into seeded, so seeded has to live until the selection is done.
        std::optional<prng::Generator> seeded;
        prng::Generator& rng = ToGenerator(rngObj, "rng", seeded);
        // The selection and the list of copies: a record and a Bot object a pick.
        if (!pool.empty()) {
          // The check is skipped for an empty pool, where nothing is picked whatever n is. A
          // negative n counts as 0.
          RequireMemory("n", static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)),
                        2 * sizeof(arena::BotRecord));
        }
        // The records go in with their pool positions in place of their ids, so that the
        // order the selector sorts them into can be applied to the caller's list; the
        // selector reads ratings and positions only, never ids.
        std::vector<arena::BotRecord> records;
        std::vector<py::object> objects;
        records.reserve(pool.size());
        objects.reserve(pool.size());
        for (const py::handle item : pool) {
          if (!py::isinstance<arena::BotRecord>(item)) {
            throw py::type_error(Label("pool") + " must be a list of Bot, not a list holding " +
                                 Py_TYPE(item.ptr())->tp_name);
          }
          auto record = item.cast<arena::BotRecord>();
          // BotID is replaced by the item's index in the pool, as decimal text: the third Bot gets
          // '2'. This changes only the copy; the caller's Bot keeps its id.
          record.BotID = std::to_string(records.size());
          records.push_back(std::move(record));
          // Holds the caller's own Bot objects, indexed as the records were built. Both the output
          // copies and the reordered list are taken from it.
          objects.push_back(py::reinterpret_borrow<py::object>(item));
        }
        // Reads back the index written into BotID. Every id here is one of those decimal strings,
        // so it parses to the record's original pool index.
        const auto position = [](const arena::BotRecord& r) {
          std::size_t at = 0;
          std::from_chars(r.BotID.data(), r.BotID.data() + r.BotID.size(), at);
          return at;
        };
        // records is reordered here as the docstring describes. Both records and the returned
        // picks still carry pool indices as their ids.
        const std::vector<arena::BotRecord> chosen = arena::selectDiverse(records, count, rng);
        py::list out;
        for (const arena::BotRecord& r : chosen) {
          // Each pick becomes a fresh copy of the caller's original Bot, so its real bot_id comes
          // back rather than the index.
          out.append(py::cast(objects[position(r)].cast<arena::BotRecord>()));
        }
        // The caller's list receives its own objects in the sorted order. For ratings [1, 3, 2],
        // records come back as indices 1, 2, 0, and pool becomes [b1, b2, b0].
        for (std::size_t i = 0; i < records.size(); ++i) {
          pool[i] = objects[position(records[i])];
        }
        return out;
      },
      py::arg("pool"), py::arg("n"), py::arg("rng"), kSelectDiverseDoc);
}

}  // namespace qelt_python
