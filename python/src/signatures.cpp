// Each call's signature has one source, its py::arg list (names, defaults, keyword-only
// marks) in pybind11's function record; this file derives the rest from it once every area
// is registered:
//   - the text signature that inspect.signature, help() and mypy's stubtest read, written
//     in front of the docstring ("get(self, x, y, z, w)" then "--");
//   - the errors of a call whose arguments do not fit: pybind11 answers such a call with one
//     generic message, so every function and method gets one more overload, reached only
//     then, that says which argument is missing, given twice, unknown or surplus, or of the
//     wrong type;
//   - the other spelling of a keyword (behaviours= for behaviors=), which that overload
//     renames before calling the function again;
//   - the call's name in the errors of its converters ("record(): i"): every overload runs
//     inside a CallScope naming its call, so that a binding passes a converter the
//     argument's name alone.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"

namespace qelt_python {
namespace {

namespace py = pybind11;
using py::detail::function_record;

// Keywords with a second accepted spelling, each as (alias, name): the module spells
// behaviour the US way, as numpy and pyribs do, and keeps the other spelling working.
constexpr std::pair<std::string_view, std::string_view> kKeywordAliases[] = {
    {"behaviours", "behaviors"},
    {"behaviour", "behavior"},
};

struct Param {
  std::string name;
  bool required = true;
  bool keywordOnly = false;
  std::string type;  // as pybind11 names it: "int", "str", "List[int]", "qelt._qelt.Grid"
};

struct Signature {
  std::string name;  // the attribute: "get", "__init__", "from_bytes"
  std::string call;  // how the messages name the call: "get()", "Grid()", "Grid.from_bytes()"
  std::string text;  // pybind11's signature with types, for the last resort message
  std::vector<Param> params;
};

// The record of a function that pybind11 made (nullptr for any other object).
function_record* RecordOf(py::handle fn) {
  fn = py::detail::get_function(fn);
  if (!fn || !PyCFunction_Check(fn.ptr())) {
    return nullptr;
  }
  py::handle self = PyCFunction_GET_SELF(fn.ptr());
  if (!self || !py::isinstance<py::capsule>(self)) {
    return nullptr;
  }
  const auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) {
    return nullptr;
  }
  return capsule.get_pointer<function_record>();
}

// The call names of the errors: each overload's own dispatch (its record's impl) moves into
// a slot, and the record calls instead the slot's stand-in, which runs it inside a
// CallScope naming the call. A slot per overload, found by its index at compile time, so
// that a call pays one thread-local store and no lookup.
using Impl = py::handle (*)(py::detail::function_call&);

struct Slot {
  Impl impl = nullptr;
  std::string call;  // "" for a call whose errors name no call (a dunder method)
};

constexpr std::size_t kSlots = 1024;  // the module has about 400 overloads
Slot gSlots[kSlots];
std::size_t gSlotsUsed = 0;

template <std::size_t K>
py::handle Named(py::detail::function_call& call) {
  const CallScope scope(gSlots[K].call.empty() ? nullptr : gSlots[K].call.c_str());
  return gSlots[K].impl(call);
}

template <std::size_t... K>
constexpr std::array<Impl, sizeof...(K)> StandIns(std::index_sequence<K...> /*slots*/) {
  return {&Named<K>...};
}

constexpr std::array<Impl, kSlots> kStandIns = StandIns(std::make_index_sequence<kSlots>{});

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(' ');
  return std::string(s.substr(first, last - first + 1));
}

// The top-level comma-separated items between the first '(' of `sig` and its match.
std::vector<std::string> Items(std::string_view sig) {
  std::vector<std::string> items;
  const auto open = sig.find('(');
  if (open == std::string_view::npos) {
    return items;
  }
  int depth = 0;
  std::string current;
  for (std::size_t i = open + 1; i < sig.size(); ++i) {
    const char c = sig[i];
    if (depth == 0 && (c == ',' || c == ')')) {
      if (!Trim(current).empty()) {
        items.push_back(Trim(current));
      }
      current.clear();
      if (c == ')') {
        break;
      }
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
    current += c;
  }
  return items;
}

// Whether the parameters of `rec` have names: named by py::arg, none beyond self, or only
// *args and **kwargs. pybind11's unnamed dunder lambdas (`__eq__(self, arg0)`) have none.
bool Described(const function_record& rec) {
  const std::size_t self = rec.is_method ? 1 : 0;
  const std::size_t rest = (rec.has_args ? 1 : 0) + (rec.has_kwargs ? 1 : 0);
  return !rec.args.empty() || rec.nargs == self + rest;
}

// Whether a call of `rec` can fail to fit its arguments: named parameters, no *args.
bool Refusable(const function_record& rec) {
  return Described(rec) && !rec.has_args && !rec.has_kwargs;
}

std::vector<Param> ParamsOf(const function_record& rec) {
  std::vector<Param> params;
  const std::size_t first = rec.is_method ? 1 : 0;
  for (std::size_t i = first; i < rec.args.size(); ++i) {
    const py::detail::argument_record& a = rec.args[i];
    params.push_back(Param{a.name, !a.value, i >= rec.nargs_pos, {}});
  }
  // The types from pybind11's own signature text, "(self: Grid, x: int, *, y: str = '')".
  for (const std::string& item : Items(rec.signature == nullptr ? "" : rec.signature)) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string name = Trim(item.substr(0, colon));
    const std::string type = Trim(item.substr(colon + 1, item.find(" = ") - colon - 1));
    for (Param& p : params) {
      if (p.name == name) {
        p.type = type;
      }
    }
  }
  return params;
}

// The text signature of `rec`: "(self, x, y=0, *, z='')" ("self" for a method). Plain
// "self", not "$self": a pybind11 function's __self__ is its record, so inspect would take
// "$self" as bound already and drop it twice from a class's signature.
std::string TextSignature(const function_record& rec) {
  std::string text = "(";
  const auto add = [&text](std::string_view item) {
    text.append(text.size() > 1 ? ", " : "").append(item);
  };
  const std::size_t first = rec.is_method ? 1 : 0;
  if (rec.is_method) {
    add("self");
  }
  for (std::size_t i = first; i < rec.args.size(); ++i) {
    if (i == rec.nargs_pos) {
      add("*");
    }
    const py::detail::argument_record& a = rec.args[i];
    add(a.value && a.descr != nullptr ? std::string(a.name) + "=" + a.descr : a.name);
    if (rec.nargs_pos_only > first && i + 1 == rec.nargs_pos_only) {
      add("/");
    }
  }
  if (rec.args.empty() && (rec.has_args || rec.has_kwargs)) {
    add("/");  // self, as CPython writes it for its own (*args, **kwargs) slots
  }
  if (rec.has_args) {
    add("*args");
  }
  if (rec.has_kwargs) {
    add("**kwargs");
  }
  return text + ")";
}

// Replaces the docstring of the function `fn` by `doc`, in memory that pybind11 frees with
// the function (it allocated the old one the same way).
void SetDoc(py::handle fn, const std::string& doc) {
  fn = py::detail::get_function(fn);
  auto* function = reinterpret_cast<PyCFunctionObject*>(fn.ptr());
  std::free(const_cast<char*>(function->m_ml->ml_doc));
  function->m_ml->ml_doc = strdup(doc.c_str());
}

// A docstring that starts with the call's text signature, which CPython hands to inspect as
// __text_signature__ and strips from __doc__.
void WriteTextSignature(py::handle fn) {
  const function_record* rec = RecordOf(fn);
  if (rec == nullptr || !Described(*rec)) {
    return;
  }
  std::string doc = std::string(rec->name) + TextSignature(*rec) + "\n--\n\n";
  for (const function_record* it = rec; it != nullptr; it = it->next) {
    if (it->doc != nullptr && it->doc[0] != '\0') {
      doc += it->doc;
      break;
    }
  }
  SetDoc(fn, doc);
}

// The UTF-8 text of the str `key`, or its repr (ASCII) when UTF-8 cannot encode it.
std::string Utf8Text(py::handle key) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size)) {
    return {data, static_cast<std::size_t>(size)};
  }
  PyErr_Clear();
  return py::repr(key).cast<std::string>();
}

std::string Article(const std::string& noun) {
  return std::string_view("AEIOUaeiou").find(noun.front()) == std::string_view::npos ? "a " : "an ";
}

// What a value of pybind11's type `type` must be, as the message says it ("a str", "a Grid",
// "an integer"), and whether `value` is one; nothing for types the bindings check themselves.
std::optional<std::string> Mismatch(const py::module_& m, const std::string& type,
                                    py::handle value) {
  const auto is = [&](const char* builtin) {
    return py::isinstance(value, py::module_::import("builtins").attr(builtin));
  };
  std::string cls = type;
  const std::string prefix = m.attr("__name__").cast<std::string>() + ".";
  if (cls.rfind(prefix, 0) == 0) {
    cls.erase(0, prefix.size());
  }
  if (type == "str" && !is("str")) {
    return "a str";
  }
  if (type == "Optional[str]" && !value.is_none() && !is("str")) {
    return "a str or None";
  }
  if (type == "int" && (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr()))) {
    return "an integer";
  }
  if (type == "float" && !PyFloat_Check(value.ptr()) && !PyIndex_Check(value.ptr())) {
    return "a number";
  }
  if (type.rfind("List[", 0) == 0 && (is("str") || is("bytes") || !PySequence_Check(value.ptr()))) {
    return "a list";
  }
  if (type.rfind("Dict[", 0) == 0 && !PyDict_Check(value.ptr())) {
    return "a dict";
  }
  if (py::hasattr(m, cls.c_str()) && PyType_Check(m.attr(cls.c_str()).ptr()) &&
      !py::isinstance(value, m.attr(cls.c_str()))) {
    return Article(cls) + cls;
  }
  return std::nullopt;
}

// The arguments matched to the parameters, or the first fault found.
struct Matched {
  std::vector<py::handle> given;
  std::string fault;
};

Matched Match(const Signature& sig, const py::args& args, const py::kwargs& kwargs) {
  const std::vector<Param>& params = sig.params;
  std::size_t positional = 0;
  for (const Param& p : params) {
    positional += p.keywordOnly ? 0 : 1;
  }
  Matched r{std::vector<py::handle>(params.size()), {}};
  if (args.size() > positional) {
    r.fault = sig.call + ": takes " + std::to_string(positional) + " positional argument" +
              (positional == 1 ? "" : "s") + " but " + std::to_string(args.size()) + " were given";
    return r;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    r.given[i] = args[i];
  }
  for (const auto& [key, value] : kwargs) {
    // A keyword UTF-8 cannot encode names no parameter.
    const auto name = Utf8Text(key);
    std::size_t i = 0;
    while (i < params.size() && params[i].name != name) {
      ++i;
    }
    if (i == params.size()) {
      r.fault = sig.call + ": unexpected keyword argument '" + name + "'";
      return r;
    }
    if (r.given[i]) {
      r.fault = sig.call + ": argument '" + name + "' given twice";
      return r;
    }
    r.given[i] = value;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!r.given[i] && params[i].required) {
      r.fault = sig.call + ": missing argument '" + params[i].name + "'";
      return r;
    }
  }
  return r;
}

// Why `args` and `kwargs` fit no overload of the call: the first fault found.
std::string Explain(const py::module_& m, const Signature& sig, const py::args& args,
                    const py::kwargs& kwargs) {
  const Matched matched = Match(sig, args, kwargs);
  if (!matched.fault.empty()) {
    return matched.fault;
  }
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const py::handle value = matched.given[i];
    if (!value) {
      continue;
    }
    if (const auto want = Mismatch(m, sig.params[i].type, value)) {
      return sig.call + ": " + sig.params[i].name + " must be " + *want + ", not " +
             Py_TYPE(value.ptr())->tp_name;
    }
  }
  return sig.call + ": the arguments do not match " + sig.name + sig.text;
}

// `kwargs` with every alias of a parameter of `sig` renamed to the parameter's name, or
// nothing when no alias applies (or the name is given as well).
std::optional<py::kwargs> Renamed(const Signature& sig, const py::kwargs& kwargs) {
  bool renamed = false;
  py::kwargs out;
  for (const auto& [key, value] : kwargs) {
    auto name = Utf8Text(key);
    bool thisOne = false;
    for (const auto& alias : kKeywordAliases) {
      const std::string_view canonical = alias.second;
      const bool known = std::any_of(sig.params.begin(), sig.params.end(),
                                     [canonical](const Param& p) { return p.name == canonical; });
      if (name == alias.first && known && !kwargs.contains(std::string(canonical))) {
        name = canonical;
        renamed = thisOne = true;
      }
    }
    if (thisOne) {
      out[py::str(name)] = value;
    } else {
      out[key] = value;  // as given (a key UTF-8 cannot encode stays itself)
    }
  }
  if (!renamed) {
    return std::nullopt;
  }
  return out;
}

std::optional<Signature> SignatureOf(py::handle fn, std::string name, std::string call) {
  const function_record* rec = RecordOf(fn);
  if (rec == nullptr || !Refusable(*rec)) {
    return std::nullopt;
  }
  return Signature{std::move(name), std::move(call), rec->signature, ParamsOf(*rec)};
}

void AddToFunction(py::module_& m, Signature sig) {
  const std::string name = sig.name;
  py::cpp_function fallback(
      [m, sig = std::move(sig)](const py::args& args, const py::kwargs& kwargs) -> py::object {
        if (const auto renamed = Renamed(sig, kwargs)) {
          return m.attr(sig.name.c_str())(*args, **(*renamed));
        }
        throw py::type_error(Explain(m, sig, args, kwargs));
      },
      py::name(name.c_str()), py::scope(m), py::sibling(py::getattr(m, name.c_str())));
  m.add_object(name.c_str(), fallback, /*overwrite=*/true);
}

void AddToMethod(py::module_& m, const py::object& cls, Signature sig, bool isStatic) {
  const std::string name = sig.name;
  const py::object existing = py::getattr(cls, name.c_str());
  if (isStatic) {
    py::cpp_function fallback(
        [m, cls, sig = std::move(sig)](const py::args& args,
                                       const py::kwargs& kwargs) -> py::object {
          if (const auto renamed = Renamed(sig, kwargs)) {
            return cls.attr(sig.name.c_str())(*args, **(*renamed));
          }
          throw py::type_error(Explain(m, sig, args, kwargs));
        },
        py::name(name.c_str()), py::scope(cls), py::sibling(existing));
    py::setattr(cls, name.c_str(), py::staticmethod(fallback));
    return;
  }
  py::cpp_function fallback(
      [m, cls, sig = std::move(sig)](const py::handle& self, const py::args& args,
                                     const py::kwargs& kwargs) -> py::object {
        if (const auto renamed = Renamed(sig, kwargs)) {
          return cls.attr(sig.name.c_str())(self, *args, **(*renamed));
        }
        throw py::type_error(Explain(m, sig, args, kwargs));
      },
      py::name(name.c_str()), py::is_method(cls), py::sibling(existing));
  py::setattr(cls, name.c_str(), fallback);
}

// Every overload of the function `fn` runs inside a CallScope naming `call` (see Slot); an
// overload reached twice (a method under its second spelling) keeps its first name.
void NameCalls(py::handle fn, const std::string& call) {
  static std::unordered_set<const function_record*> named;
  for (function_record* rec = RecordOf(fn); rec != nullptr; rec = rec->next) {
    if (!named.insert(rec).second) {
      continue;
    }
    if (gSlotsUsed == kSlots) {
      throw std::logic_error("qelt: more overloads than kSlots in signatures.cpp");
    }
    gSlots[gSlotsUsed] = Slot{rec->impl, call};
    rec->impl = kStandIns[gSlotsUsed];
    ++gSlotsUsed;
  }
}

// Whether the member `name` of a class gets the argument errors: the public methods and
// the constructor (a dunder method's errors are Python's business: `cell == 3`).
bool Checked(const std::string& name) { return name.rfind("__", 0) != 0 || name == "__init__"; }

void FinishClass(py::module_& m, const std::string& className, const py::object& cls) {
  const py::dict members = cls.attr("__dict__");
  const py::object staticType = py::module_::import("builtins").attr("staticmethod");
  std::vector<std::pair<std::string, bool>> methods;  // name, static
  for (const auto& [memberKey, member] : members) {
    const bool isStatic = py::isinstance(member, staticType);
    if (isStatic || PyInstanceMethod_Check(member.ptr())) {
      methods.emplace_back(memberKey.cast<std::string>(), isStatic);
    }
  }
  for (const auto& [memberName, isStatic] : methods) {
    std::string call;
    if (Checked(memberName)) {
      // How the errors name the call: "Grid()", "Grid.from_bytes()", "get()".
      call = memberName == "__init__" || isStatic ? className : std::string();
      if (isStatic) {
        call.append(".").append(memberName);
      } else if (memberName != "__init__") {
        call.append(memberName);
      }
      call.append("()");
      if (auto sig = SignatureOf(py::getattr(cls, memberName.c_str()), memberName, call)) {
        AddToMethod(m, cls, std::move(*sig), isStatic);
      }
    }
    WriteTextSignature(py::getattr(cls, memberName.c_str()));
    NameCalls(py::getattr(cls, memberName.c_str()), call);
  }
  // The other spelling of a method's name (behaviour_to_cell for behavior_to_cell), as of a
  // keyword: the same method under a second name, its errors naming the first.
  for (const auto& [memberName, isStatic] : methods) {
    for (const auto& [alias, canonical] : kKeywordAliases) {
      const auto at = memberName.find(canonical);
      if (at == std::string::npos || memberName.rfind("__", 0) == 0) {
        continue;
      }
      std::string other = memberName;
      other.replace(at, canonical.size(), alias);
      if (!py::hasattr(cls, other.c_str())) {
        // From the class's dict now: `members` is a copy taken before the fallbacks.
        py::setattr(cls, other.c_str(), cls.attr("__dict__")[memberName.c_str()]);
      }
      break;  // "behavior" holds no other alias's spelling
    }
  }
}

}  // namespace

void FinishSignatures(py::module_& m) {
  const py::dict names = m.attr("__dict__");
  std::vector<std::pair<std::string, py::object>> entries;
  for (const auto& [key, value] : names) {
    entries.emplace_back(key.cast<std::string>(), py::reinterpret_borrow<py::object>(value));
  }
  for (const auto& [name, value] : entries) {
    if (PyCFunction_Check(value.ptr())) {
      if (auto sig = SignatureOf(value, name, name + "()")) {
        AddToFunction(m, std::move(*sig));
      }
      WriteTextSignature(m.attr(name.c_str()));
      NameCalls(m.attr(name.c_str()), name + "()");
      continue;
    }
    if (PyType_Check(value.ptr()) && name.front() != '_' &&
        py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr())) != nullptr) {
      FinishClass(m, name, value);
    }
  }
}

}  // namespace qelt_python
