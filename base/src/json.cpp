/*
 * Reads JSON text into values strictly, writes values back out, and helps build and search
 * objects. parse runs Boost.JSON's basic_parser over a handler that assembles the value on a
 * value_stack and, beside it, tracks the keys of each open object so that a repeated key is an
 * error. Values from parse and new_object share one memory resource that wipes each block before
 * freeing it. write_value also wipes its scratch buffer, while write_sorted gives a plain string
 * with object keys in byte order.
 */
#include "tarnwheel/json.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value_stack.hpp>

namespace tarnwheel::json {
namespace {

class WipingResource final : public boost::json::memory_resource {
  // Boost.JSON does not always free with the alignment it allocated with, so
  // ordinary alignments take the plain allocation functions.
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(n);
    return ::operator new(n, std::align_val_t{align});
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    wipe(p, n);
    // The threshold has to match do_allocate, so that memory from plain new goes back to plain
    // delete. A block allocated at alignment 8 and freed with alignment 1 takes the plain
    // functions both times.
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p);
    } else {
      ::operator delete(p, std::align_val_t{align});
    }
  }
  // Boost.JSON moves a value by pointer only between equal resources and copies it otherwise, so
  // content coming from another resource is copied into wiped memory.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// Builds the value like boost::json::parse does, and also remembers the keys
// of every open object, because the library would silently keep the last of
// two equal keys.
class StrictHandler {
 public:
  // basic_parser requires these four limits of its handler and reports an error when a text
  // exceeds one.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // The constructor argument serves the stack's own working memory, and reset sets the storage of
  // the finished value. Both need the wiping storage, since both hold parsed content.
  explicit StrictHandler(boost::json::storage_ptr sp) : stack_(sp) { stack_.reset(std::move(sp)); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    // A fresh set for each object, so only keys of the same object clash: {"a":{"a":1}} is
    // accepted.
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    keys_.pop_back();
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    stack_.push_chars(s);
    return true;
  }
  // s is only the last piece of the key, so the comparison uses key_. On a duplicate, the error
  // code and the false return stop the parser, and duplicate_ lets parse tell this case from a
  // real syntax error.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    key_.append(s.data(), s.size());
    if (!keys_.back().insert(key_).second) {
      duplicate_ = true;
      ec = boost::json::error::syntax;
      return false;
    }
    // Without this the next key would be appended to this one and duplicates would go unnoticed.
    key_.clear();
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  // Valid once, after a complete parse, when the stack holds exactly the finished value.
  boost::json::value release() { return stack_.release(); }
  [[nodiscard]] bool duplicate() const { return duplicate_; }

 private:
  boost::json::value_stack stack_;
  // One set per open object, the innermost at the back.
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;
  bool duplicate_ = false;
};

// Appends value to out, sorting objects at every depth and keeping array order:
// {"b":1,"a":[{"d":3,"c":4}]} becomes {"a":[{"c":4,"d":3}],"b":1}. It recurses once per nesting
// level.
void sorted_into(const boost::json::value& value, std::string& out) {
  if (!value.is_object()) {
    if (value.is_array()) {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        sorted_into(item, out);
      }
      out.push_back(']');
      return;
    }
    out += boost::json::serialize(value);
    return;
  }
  const auto& object = value.get_object();
  // Sorting pointers leaves the const object untouched. The order compares bytes, not letters of a
  // language, so "Z" comes before "a".
  std::vector<const boost::json::key_value_pair*> entries;
  entries.reserve(object.size());
  for (const auto& kv : object) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(),
            [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  out.push_back('{');
  bool first = true;
  for (const auto* kv : entries) {
    if (!first) out.push_back(',');
    first = false;
    // Wrapping the key in a value gives it the quotes and escapes of any JSON string.
    out += boost::json::serialize(boost::json::value(kv->key()));
    out.push_back(':');
    sorted_into(kv->value(), out);
  }
  out.push_back('}');
}

}  // namespace

boost::json::storage_ptr wiping_storage() {
  // The storage_ptr does not own the resource, which must outlive the values using it, hence the
  // static.
  static WipingResource resource;
  return boost::json::storage_ptr(&resource);
}

std::expected<boost::json::value, Error> parse(std::string_view text) {
  boost::json::parse_options options;
  // 64 nested arrays or objects still parse; a 65th level is refused as Error::Syntax.
  options.max_depth = 64;
  boost::json::basic_parser<StrictHandler> parser(options, wiping_storage());
  boost::system::error_code ec;
  // A complete write: anything but white space after the value is an error.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // For "[1] 2" the parser stops without an error after 4 of 5 bytes, so the length check is what
  // refuses the text.
  if (ec || used != text.size()) {
    return std::unexpected(parser.handler().duplicate() ? Error::DuplicateKey : Error::Syntax);
  }
  return parser.handler().release();
}

SecretBuffer write_value(const boost::json::value& value) {
  boost::json::serializer serializer;
  serializer.reset(&value);
  SecretBuffer out;
  char chunk[4096];
  while (!serializer.done()) {
    const auto part = serializer.read(chunk, sizeof chunk);
    out.append(std::string_view(part.data(), part.size()));
  }
  // The chunk still holds output from the last reads.
  wipe(chunk, sizeof chunk);
  return out;
}

std::string write_sorted(const boost::json::value& value) {
  std::string out;
  sorted_into(value, out);
  return out;
}

namespace detail {

// Null when the key is absent. The pointer leads into object, so adding members may invalidate it.
const boost::json::value* find(const boost::json::object& object, std::string_view key) {
  return object.if_contains(boost::json::string_view(key.data(), key.size()));
}

boost::json::object new_object(std::size_t capacity) {
  boost::json::object out(wiping_storage());
  // Up to capacity members then fit without the table being moved.
  out.reserve(capacity);
  return out;
}

// emplace keeps an existing member: putting 2 under "a" in {"a":1} leaves 1.
void put(boost::json::object& object, std::string_view key, boost::json::value value) {
  object.emplace(boost::json::string_view(key.data(), key.size()), std::move(value));
}

std::size_t object_size(const boost::json::object& object) { return object.size(); }

}  // namespace detail
}  // namespace tarnwheel::json
