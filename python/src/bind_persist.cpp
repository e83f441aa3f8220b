// The save-file area of qelt._qelt: save(path) and load(path) for Grid, PayoffTable and
// Generator, the generator's whole state (pickling and copies), and the run file of several
// named objects (save_run, load_run). The methods are added to the classes the other areas
// registered. Files are written atomically and checked by their checksums when read; the
// file never holds a pickle, so loading an untrusted file runs no code.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "league/payoff_table.hpp"
#include "league/table_file.hpp"
#include "mapelites/grid.hpp"
#include "mapelites/grid_file.hpp"
#include "prng/generator.hpp"
#include "prng/generator_file.hpp"
#include "runfile/run_file.hpp"
#include "values.hpp"

namespace qelt_python {
namespace {

using league::PayoffTable;
using mapelites::Grid;
using prng::Generator;

// The type tags of the plain values of a run file.
constexpr std::string_view kArrayType = "numpy.ndarray";
constexpr std::string_view kIntType = "int";
constexpr std::string_view kFloatType = "float";
constexpr std::string_view kBoolType = "bool";
constexpr std::string_view kStrType = "str";
constexpr std::string_view kBytesType = "bytes";
constexpr std::string_view kNoneType = "none";
// Numpy's own limit on the number of dimensions (NPY_MAXDIMS of numpy 1.x).
constexpr std::uint32_t kMaxDims = 32;

// A path argument: the bytes the system gets, and the object OSError names.
struct PathArg {
  std::string bytes;
  py::object shown;
};

// `obj` as a path: a str, bytes or os.PathLike, as os.fspath and os.fsencode take it.
// TypeError naming `what` for anything else, ValueError for an embedded NUL.
PathArg ToPath(py::handle obj, const std::string& what) {
  const py::module_ os = py::module_::import("os");
  if (!py::isinstance<py::str>(obj) && !py::isinstance<py::bytes>(obj) &&
      !py::hasattr(obj, "__fspath__")) {
    throw py::type_error(what + ": path must be a str, bytes or os.PathLike, not " +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  py::object shown = os.attr("fspath")(obj);
  auto bytes = os.attr("fsencode")(shown).cast<std::string>();
  if (bytes.find('\0') != std::string::npos) {
    throw py::value_error(what + ": path holds a NUL character");
  }
  return {std::move(bytes), std::move(shown)};
}

// Raises the Python error of a refused write or read: OSError of the errno's subclass
// (FileNotFoundError, PermissionError, ...) with the path as its filename for a system
// error; ValueError naming the fault and its offset for everything else.
[[noreturn]] void Raise(const runfile::FileStatus& s, const PathArg& path,
                        const std::string& call) {
  if (s.Code == runfile::FileError::kIo) {
    std::string message = s.Message;
    const std::string prefix = path.bytes + ": ";
    if (message.compare(0, prefix.size(), prefix) == 0) {
      message.erase(0, prefix.size());  // OSError shows the filename itself
    }
    const py::object error =
        py::module_::import("builtins").attr("OSError")(s.Errno, call + ": " + message, path.shown);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  throw py::value_error(call + ": " + s.Message);
}

// Writes `entries` to `path` without the GIL (the payloads are the caller's own copies).
void WriteEntries(const PathArg& path, const std::vector<runfile::EntryRef>& entries,
                  const std::string& call) {
  runfile::FileStatus status;
  {
    const py::gil_scoped_release release;
    status = runfile::Write(path.bytes, entries);
  }
  if (!status.Ok()) {
    Raise(status, path, call);
  }
}

// The item size of an array's dtype text (numpy's dtype.str) that a run file may hold, or 0:
// booleans, integers, floats and complex numbers of the sizes every platform has, in either
// byte order, and fixed-width byte and unicode strings. Nothing else, so that a file can
// never make numpy build an object array (whose items would be pointers) or a structured
// type from a forged text.
std::size_t ItemSize(std::string_view text) {
  if (text.size() < 3 || text.size() > 12) {
    return 0;
  }
  const char order = text[0];
  const char kind = text[1];
  const std::string_view digits = text.substr(2);
  if (digits.front() == '0' || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  const std::size_t n = std::stoull(std::string(digits));
  const bool single = order == '|';
  const bool ordered = order == '<' || order == '>';
  switch (kind) {
    case 'b':
      return single && n == 1 ? 1 : 0;
    case 'i':
    case 'u':
      return (n == 1 && single) || ((n == 2 || n == 4 || n == 8) && ordered) ? n : 0;
    case 'f':
      return (n == 2 || n == 4 || n == 8) && ordered ? n : 0;
    case 'c':
      return (n == 8 || n == 16) && ordered ? n : 0;
    case 'S':
      return single && n <= (std::size_t{1} << 30) ? n : 0;
    case 'U':
      return ordered && n <= (std::size_t{1} << 28) ? 4 * n : 0;
    default:
      return 0;
  }
}

// A numpy array's payload: the dtype text's length (u32) and the text, the dimension count
// (u32), each dimension (u64), then the items in C order.
std::string ArrayPayload(py::handle value, const std::string& what) {
  // C order, copied only where it is not (numpy.ascontiguousarray would make a 0-d array 1-d).
  auto array = py::reinterpret_borrow<py::array>(value);
  if ((array.flags() & py::array::c_style) == 0) {
    array = py::reinterpret_steal<py::array>(array.attr("copy")("C").release());
  }
  const auto text = array.dtype().attr("str").cast<std::string>();
  if (ItemSize(text) == 0) {
    throw py::type_error(what + ": a numpy array of dtype " +
                         py::str(array.dtype()).cast<std::string>() +
                         " cannot be saved (booleans, integers, floats, complex numbers and "
                         "fixed-width strings can)");
  }
  std::string out;
  const auto bytes = static_cast<std::size_t>(array.nbytes());
  out.reserve(8 + text.size() + 8 * static_cast<std::size_t>(array.ndim()) + bytes);
  runfile::AppendU32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
  runfile::AppendU32(out, static_cast<std::uint32_t>(array.ndim()));
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    runfile::AppendU64(out, static_cast<std::uint64_t>(array.shape(d)));
  }
  out.append(static_cast<const char*>(array.data()), bytes);
  return out;
}

// The array of a payload that ArrayPayload wrote, or ValueError (prefixed with `where`):
// every length is checked against the payload before the array is made.
py::array ArrayFromPayload(std::string_view p, const std::string& where) {
  const auto fail = [&where](const std::string& why) { throw py::value_error(where + ": " + why); };
  if (p.size() < 4) {
    fail("truncated at payload offset " + std::to_string(p.size()));
  }
  const std::size_t textLen = runfile::ReadU32(p, 0);
  if (textLen > p.size() - 4 || p.size() - 4 - textLen < 4) {
    fail("truncated: the dtype text's length " + std::to_string(textLen) +
         " at payload offset 0 runs past the payload");
  }
  const std::string text(p.substr(4, textLen));
  const std::size_t item = ItemSize(text);
  if (item == 0) {
    fail("the dtype at payload offset 4 is not one a saved array may have");
  }
  std::size_t at = 4 + textLen;
  const std::uint32_t ndim = runfile::ReadU32(p, at);
  at += 4;
  if (ndim > kMaxDims) {
    fail(std::to_string(ndim) + " dimensions at payload offset " + std::to_string(at - 4) +
         ", more than numpy's " + std::to_string(kMaxDims));
  }
  if ((p.size() - at) / 8 < ndim) {
    fail("truncated: the shape at payload offset " + std::to_string(at) + " runs past the payload");
  }
  std::vector<py::ssize_t> shape;
  std::uint64_t count = 1;
  std::uint64_t bound = item;  // the size with each 0 taken as 1: numpy's own check
  for (std::uint32_t d = 0; d < ndim; ++d, at += 8) {
    const std::uint64_t dim = runfile::ReadU64(p, at);
    const std::uint64_t nonzero = dim == 0 ? 1 : dim;
    if (dim > (std::uint64_t{1} << 62) || __builtin_mul_overflow(bound, nonzero, &bound) ||
        bound > (std::uint64_t{1} << 62)) {
      fail("dimension " + std::to_string(d) + " at payload offset " + std::to_string(at) +
           " makes the array larger than any file");
    }
    count *= dim;  // at most bound / item: no overflow
    shape.push_back(static_cast<py::ssize_t>(dim));
  }
  const std::uint64_t dataBytes = count * item;
  if (p.size() - at != dataBytes) {
    fail("an array of shape and dtype " + text + " takes " + std::to_string(dataBytes) +
         " bytes of items, the payload has " + std::to_string(p.size() - at) + " at offset " +
         std::to_string(at));
  }
  const std::string_view data = p.substr(at);
  if (text[1] == 'b') {
    if (const auto bad = data.find_first_not_of(std::string_view("\0\1", 2));
        bad != std::string_view::npos) {
      fail("a bool array holds a byte other than 0 and 1 at payload offset " +
           std::to_string(at + bad));
    }
  }
  if (text[1] == 'U') {
    for (std::size_t k = 0; k < data.size(); k += 4) {
      std::uint32_t unit = runfile::ReadU32(data, k);
      if (text[0] == '>') {
        unit = __builtin_bswap32(unit);
      }
      if (unit > 0x10ffff) {
        fail("a unicode array holds the code point " + std::to_string(unit) +
             ", past U+10FFFF, at payload offset " + std::to_string(at + k));
      }
    }
  }
  py::array out(py::dtype(text), shape);
  if (!data.empty()) {
    std::memcpy(out.mutable_data(), data.data(), data.size());
  }
  return out;
}

// Whether `value` is an instance of numpy.`name` (a scalar type such as numpy.integer).
bool IsNumpy(py::handle value, const char* name) {
  return py::isinstance(value, py::module_::import("numpy").attr(name));
}

// A value of a run file: its type tag and payload.
struct Encoded {
  std::string_view type;
  std::string payload;
};

// The type and payload of one named value of save_run, or TypeError / ValueError naming it.
Encoded EncodeValue(py::handle value, const std::string& what) {
  if (py::isinstance<Grid>(value)) {
    return {mapelites::kGridFileType, mapelites::Serialize(value.cast<const Grid&>())};
  }
  if (py::isinstance<PayoffTable>(value)) {
    return {league::kTableFileType, league::TablePayload(value.cast<const PayoffTable&>())};
  }
  if (py::isinstance<Generator>(value)) {
    return {prng::kGeneratorFileType, prng::Serialize(value.cast<const Generator&>())};
  }
  if (value.is_none()) {
    return {kNoneType, {}};
  }
  if (PyBool_Check(value.ptr()) || IsNumpy(value, "bool_")) {
    return {kBoolType, std::string(1, value.cast<bool>() ? '\1' : '\0')};
  }
  if (PyLong_Check(value.ptr()) || IsNumpy(value, "integer")) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
      throw py::error_already_set();
    }
    const auto v = py::reinterpret_steal<py::int_>(index);
    const auto length = (v.attr("bit_length")().cast<std::size_t>() + 8) / 8;
    return {kIntType,
            v.attr("to_bytes")(length, "little", py::arg("signed") = true).cast<std::string>()};
  }
  if (PyFloat_Check(value.ptr()) || IsNumpy(value, "floating")) {
    std::string out;
    runfile::AppendU64(out, std::bit_cast<std::uint64_t>(value.cast<double>()));
    return {kFloatType, std::move(out)};
  }
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      throw py::value_error(what +
                            ": the string cannot be written as UTF-8 (it holds a lone "
                            "surrogate)");
    }
    return {kStrType, std::string(utf8, static_cast<std::size_t>(size))};
  }
  if (PyBytes_Check(value.ptr())) {
    return {kBytesType, value.cast<std::string>()};
  }
  if (Py_TYPE(value.ptr()) ==
      reinterpret_cast<PyTypeObject*>(py::module_::import("numpy").attr("ndarray").ptr())) {
    return {kArrayType, ArrayPayload(value, what)};
  }
  throw py::type_error(what +
                       " must be a Grid, PayoffTable, Generator, numpy array, int, float, "
                       "bool, str, bytes or None, not " +
                       Py_TYPE(value.ptr())->tp_name);
}

// The Python object of one entry of a run file, or ValueError naming the entry.
py::object DecodeEntry(const runfile::Entry& e, const std::string& prefix) {
  const std::string where = prefix + ": entry '" + std::string(e.Name) + "' at offset " +
                            std::to_string(e.Offset) + " (" + std::string(e.Type) + ")";
  const std::string_view p = e.Payload;
  const auto fail = [&where](const std::string& why) { throw py::value_error(where + ": " + why); };
  if (e.Type == mapelites::kGridFileType) {
    mapelites::ParseResult parsed;
    {
      const py::gil_scoped_release release;
      parsed = mapelites::Parse(p);
    }
    if (!parsed.grid) {
      fail(parsed.error);
    }
    return py::cast(std::move(*parsed.grid));
  }
  if (e.Type == league::kTableFileType) {
    league::TableLoadResult r;
    {
      const py::gil_scoped_release release;
      r = league::TableFromPayload(p);
    }
    if (!r.Value) {
      fail(r.Status.Message);
    }
    return py::cast(std::move(*r.Value));
  }
  if (e.Type == prng::kGeneratorFileType) {
    prng::GeneratorParseResult r = prng::ParseGenerator(p);
    if (!r.Value) {
      fail(r.Error);
    }
    return py::cast(*r.Value);
  }
  if (e.Type == kArrayType) {
    return ArrayFromPayload(p, where);
  }
  if (e.Type == kIntType) {
    if (p.empty()) {
      fail("an int takes at least one byte");
    }
    return py::module_::import("builtins")
        .attr("int")
        .attr("from_bytes")(py::bytes(p.data(), p.size()), "little", py::arg("signed") = true);
  }
  if (e.Type == kFloatType) {
    if (p.size() != 8) {
      fail("a float takes 8 bytes, the payload has " + std::to_string(p.size()));
    }
    return py::float_(std::bit_cast<double>(runfile::ReadU64(p, 0)));
  }
  if (e.Type == kBoolType) {
    if (p.size() != 1 || (p[0] != '\0' && p[0] != '\1')) {
      fail("a bool is one byte, 0 or 1");
    }
    return py::bool_(p[0] == '\1');
  }
  if (e.Type == kStrType) {
    if (!runfile::IsUtf8(p)) {
      fail("the string is not valid UTF-8");
    }
    return py::str(p.data(), p.size());
  }
  if (e.Type == kBytesType) {
    return py::bytes(p.data(), p.size());
  }
  if (e.Type == kNoneType) {
    if (!p.empty()) {
      fail("None has no payload, the entry has " + std::to_string(p.size()) + " bytes");
    }
    return py::none();
  }
  fail("a type this build does not read");
  return py::none();  // not reached: fail throws
}

// Saves one object as the only entry `name` of the file at `path`.
void SaveOne(std::string_view name, std::string_view type, const std::string& payload,
             py::handle path, const std::string& call) {
  const PathArg p = ToPath(path, call);
  WriteEntries(p, {runfile::EntryRef{name, type, payload}}, call);
}

// The value of a typed load result, or the Python error of its status.
template <class Result>
auto Loaded(Result (*load)(const std::string&), py::handle path, const std::string& call) {
  const PathArg p = ToPath(path, call);
  Result r;
  {
    const py::gil_scoped_release release;
    r = load(p.bytes);
  }
  if (!r.Value) {
    Raise(r.Status, p, call);
  }
  return std::move(*r.Value);
}

constexpr const char* kGridSaveDoc =
    R"(Writes the grid to `path` as a save file (its byte form, with checksums) atomically: a
temporary file in the same folder, written in full and fsync'ed, renamed over `path`, then
the folder fsync'ed. Whatever happens, the file at `path` holds the old grid or the new one,
never a torn mixture. OSError (FileNotFoundError, PermissionError, errno ENOSPC, ...) naming
the path when the write fails; the old file is then unchanged and no temporary file is left.
`path` names nothing, a regular file or a symbolic link to one (the file it leads to is
replaced, the link kept), as a load reads it; a folder, a FIFO, a device or a link to one of
them is refused with OSError before anything is written. Releases the GIL while it writes.)";

constexpr const char* kGridLoadDoc =
    R"(The grid of a file that Grid.save (or save_run, with one grid) wrote, or of a file that holds
the bytes of to_bytes(). ValueError naming the fault and its byte offset for a file that is
truncated, changed (a checksum fails), foreign or of an unknown version; OSError naming the
path when it cannot be read. Never allocates more than the file's size justifies.)";

constexpr const char* kTableSaveDoc =
    R"(Writes the table to `path` as a save file, atomically (as Grid.save).)";

constexpr const char* kTableLoadDoc =
    R"(The table of a file that PayoffTable.save (or save_run, with one table) wrote; ValueError
naming the fault and its offset, OSError naming the path (as Grid.load).)";

constexpr const char* kGeneratorSaveDoc =
    R"(Writes the generator's whole state to `path` as a save file, atomically (as Grid.save). A
generator loaded from it draws the same numbers as this one from here on.)";

constexpr const char* kGeneratorLoadDoc =
    R"(The generator of a file that Generator.save (or save_run, with one generator) wrote;
ValueError naming the fault and its offset, OSError naming the path (as Grid.load).)";

constexpr const char* kLoadRunDoc =
    R"(The named objects of a run file that save_run wrote, as a dict in the order they were saved:
Grid, PayoffTable and Generator objects, numpy arrays (C-ordered, of their saved dtype and
shape) and plain values (int, float, bool, str, bytes, None; numpy scalars come back as the
Python value). The whole file is checked before any object is made. ValueError naming the
fault and its byte offset (and the entry) for a truncated, changed, foreign or forged file;
OSError naming the path when it cannot be read. No pickle is involved: loading an untrusted
file runs no code, and never allocates more than the file's size justifies.)";

}  // namespace

void BindPersist(py::module_& m) {
  auto grid = py::reinterpret_borrow<py::class_<Grid>>(m.attr("Grid"));
  grid.def(
          "save",
          [](const Grid& g, py::handle path) {
            SaveOne("grid", mapelites::kGridFileType, mapelites::Serialize(g), path, "Grid.save()");
          },
          py::arg("path"), kGridSaveDoc)
      .def_static(
          "load", [](py::handle path) { return Loaded(&mapelites::Load, path, "Grid.load()"); },
          py::arg("path"), kGridLoadDoc);

  auto table = py::reinterpret_borrow<py::class_<PayoffTable>>(m.attr("PayoffTable"));
  table
      .def(
          "save",
          [](const PayoffTable& t, py::handle path) {
            SaveOne("table", league::kTableFileType, league::TablePayload(t), path,
                    "PayoffTable.save()");
          },
          py::arg("path"), kTableSaveDoc)
      .def_static(
          "load",
          [](py::handle path) {
            return Loaded(
                static_cast<league::TableLoadResult (*)(const std::string&)>(&league::Load), path,
                "PayoffTable.load()");
          },
          py::arg("path"), kTableLoadDoc);

  auto generator = py::reinterpret_borrow<py::class_<Generator>>(m.attr("Generator"));
  generator
      .def(
          "save",
          [](const Generator& g, py::handle path) {
            SaveOne("rng", prng::kGeneratorFileType, prng::Serialize(g), path, "Generator.save()");
          },
          py::arg("path"), kGeneratorSaveDoc)
      .def_static(
          "load",
          [](py::handle path) {
            return Loaded(
                static_cast<prng::GeneratorLoadResult (*)(const std::string&)>(&prng::Load), path,
                "Generator.load()");
          },
          py::arg("path"), kGeneratorLoadDoc)
      // The same state: both draw the same numbers from here on.
      // (An operator: any other object gives NotImplemented, so `rng == 3` is False.)
      .def(
          "__eq__", [](const Generator& a, const Generator& b) { return a == b; },
          py::is_operator())
      .def("__copy__", [](const Generator& g) { return Generator(g); })
      .def(
          "__deepcopy__", [](const Generator& g, py::handle /*memo*/) { return Generator(g); },
          py::arg("memo"))
      // Pickled as its four state words, so that a copy in another process draws what this
      // one would; a forged state (not four words in 0 ..< 2**64, or all zero) is refused.
      .def(py::pickle(
          [](const Generator& g) {
            const prng::GeneratorState s = g.State();
            return py::make_tuple(s[0], s[1], s[2], s[3]);
          },
          [](const py::tuple& state) {
            const py::tuple t = StateTuple(state, "Generator", 4);
            prng::GeneratorState words{};
            for (std::size_t i = 0; i < words.size(); ++i) {
              words[i] = ToUInt64(t[i], ("Generator state: word " + std::to_string(i)).c_str());
            }
            Generator g(0);
            if (g.SetState(words) != prng::StateStatus::kSet) {
              throw py::value_error(
                  "Generator state: four zero words, a state no generator reaches");
            }
            return g;
          }));
  // Every protocol, 0 and 1 included: pickle and copy rebuild by Generator.__new__ and the
  // __setstate__ above (pybind11's own path for protocols 0 and 1 ends the process).
  const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
  generator.attr("__reduce__") = py::cpp_function(
      [newobj](const py::handle& self) {
        return py::make_tuple(newobj, py::make_tuple(py::type::handle_of(self)),
                              self.attr("__getstate__")());
      },
      py::name("__reduce__"), py::is_method(generator));

  m.def(
      "_save_run",
      [](py::handle path, const py::dict& objects) {
        const std::string call = "save_run()";
        const PathArg p = ToPath(path, call);
        std::vector<std::string> names;
        std::vector<Encoded> values;
        names.reserve(objects.size());
        values.reserve(objects.size());
        for (const auto& [key, value] : objects) {
          if (!py::isinstance<py::str>(key)) {
            throw py::type_error(call + ": the names must be str");
          }
          names.push_back(key.cast<std::string>());
          values.push_back(EncodeValue(value, call + ": " + names.back()));
        }
        std::vector<runfile::EntryRef> entries;
        entries.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
          entries.push_back(runfile::EntryRef{names[i], values[i].type, values[i].payload});
        }
        WriteEntries(p, entries, call);
      },
      py::arg("path"), py::arg("objects"));

  m.def(
      "load_run",
      [](py::handle path) {
        const std::string call = "load_run()";
        const PathArg p = ToPath(path, call);
        runfile::LoadedFile file;
        {
          const py::gil_scoped_release release;
          file = runfile::Read(p.bytes);
        }
        if (!file.Status.Ok()) {
          Raise(file.Status, p, call);
        }
        py::dict out;
        for (const runfile::Entry& e : file.Entries) {
          out[py::str(e.Name.data(), e.Name.size())] = DecodeEntry(e, call + ": " + p.bytes);
        }
        return out;
      },
      py::arg("path"), kLoadRunDoc);
}

}  // namespace qelt_python
