// The one strict JSON layer of the system. Records that are stored or sent
// describe their keys once (a static json_fields() tuple, in the order they
// are written) and get compact writing and strict reading from it: an unknown,
// duplicated or missing required key, a wrong type, a fraction or an
// out-of-range integer, or anything but white space after the value rejects
// the whole text. Values parsed or built here live in memory that is wiped
// when released, because records carry keys and verifiers.
//
// Objects the front end prints and the router answers are written with
// write_sorted: compact, keys in ascending byte order at every depth.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "tarnwheel/secret.hpp"

namespace tarnwheel::json {

enum class Error : std::uint8_t { Syntax, DuplicateKey, Schema };

// Storage that zeroes every block before it is freed.
[[nodiscard]] boost::json::storage_ptr wiping_storage();

// Parses one JSON value; duplicate keys at any depth are an error.
[[nodiscard]] std::expected<boost::json::value, Error> parse(std::string_view text);

// Compact text of a value, keys in their stored order.
[[nodiscard]] SecretBuffer write_value(const boost::json::value& value);
// Compact text with object keys in ascending byte order at every depth.
[[nodiscard]] std::string write_sorted(const boost::json::value& value);

enum class Presence : std::uint8_t {
  Required,
  Optional,  // may be absent; for std::optional members null reads as empty too
};

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  Presence presence;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member,
                                      Presence presence = Presence::Required) {
  return {name, member, presence};
}

template <class T>
concept Record = requires { T::json_fields(); };

template <class T>
struct Codec;

template <class T>
[[nodiscard]] boost::json::value to_value(const T& v) {
  return Codec<T>::to(v);
}
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const boost::json::value& v) {
  return Codec<T>::from(v);
}

template <>
struct Codec<SecretBuffer> {
  static boost::json::value to(const SecretBuffer& v) {
    return boost::json::value(boost::json::string_view(v.data(), v.size()), wiping_storage());
  }
  static std::expected<SecretBuffer, Error> from(const boost::json::value& v) {
    if (!v.is_string()) return std::unexpected(Error::Schema);
    const auto& s = v.get_string();
    return SecretBuffer(std::string_view(s.data(), s.size()));
  }
};

template <>
struct Codec<std::string> {
  static boost::json::value to(const std::string& v) {
    return boost::json::value(boost::json::string_view(v.data(), v.size()), wiping_storage());
  }
  static std::expected<std::string, Error> from(const boost::json::value& v) {
    if (!v.is_string()) return std::unexpected(Error::Schema);
    const auto& s = v.get_string();
    return std::string(s.data(), s.size());
  }
};

template <>
struct Codec<bool> {
  static boost::json::value to(bool v) { return boost::json::value(v); }
  static std::expected<bool, Error> from(const boost::json::value& v) {
    if (!v.is_bool()) return std::unexpected(Error::Schema);
    return v.get_bool();
  }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static boost::json::value to(I v) {
    if constexpr (std::is_signed_v<I>) {
      return boost::json::value(static_cast<std::int64_t>(v));
    } else {
      return boost::json::value(static_cast<std::uint64_t>(v));
    }
  }
  // Only integer tokens count: 1.0 and 1e3 are fractions, not integers.
  static std::expected<I, Error> from(const boost::json::value& v) {
    if (v.is_int64()) {
      const std::int64_t x = v.get_int64();
      if constexpr (std::is_signed_v<I>) {
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max())
          return std::unexpected(Error::Schema);
      } else {
        if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<I>::max())
          return std::unexpected(Error::Schema);
      }
      return static_cast<I>(x);
    }
    if (v.is_uint64()) {
      const std::uint64_t x = v.get_uint64();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(Error::Schema);
      return static_cast<I>(x);
    }
    return std::unexpected(Error::Schema);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static boost::json::value to(const std::optional<T>& v) {
    return v ? Codec<T>::to(*v) : boost::json::value(nullptr);
  }
  static std::expected<std::optional<T>, Error> from(const boost::json::value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::from(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static boost::json::value to(const std::vector<T>& v) {
    boost::json::array out(wiping_storage());
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(Codec<T>::to(item));
    return out;
  }
  static std::expected<std::vector<T>, Error> from(const boost::json::value& v) {
    if (!v.is_array()) return std::unexpected(Error::Schema);
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) {
      auto inner = Codec<T>::from(item);
      if (!inner) return std::unexpected(inner.error());
      out.push_back(std::move(*inner));
    }
    return out;
  }
};

namespace detail {
[[nodiscard]] const boost::json::value* find(const boost::json::object& object, std::string_view key);
[[nodiscard]] boost::json::object new_object(std::size_t capacity);
void put(boost::json::object& object, std::string_view key, boost::json::value value);
[[nodiscard]] std::size_t object_size(const boost::json::object& object);
}  // namespace detail

template <Record T>
struct Codec<T> {
  static boost::json::value to(const T& record) {
    constexpr auto fields = T::json_fields();
    auto out = detail::new_object(std::tuple_size_v<decltype(fields)>);
    std::apply([&](const auto&... f) { (detail::put(out, f.name, Codec<std::remove_cvref_t<decltype(record.*(f.member))>>::to(record.*(f.member))), ...); },
               fields);
    return out;
  }

  static std::expected<T, Error> from(const boost::json::value& v) {
    if (!v.is_object()) return std::unexpected(Error::Schema);
    const auto& object = v.get_object();
    T record{};
    std::size_t known = 0;
    bool ok = true;
    std::apply([&](const auto&... f) { ((ok = ok && read_field(object, f, record, known)), ...); },
               T::json_fields());
    // Keys are unique (the parser refuses duplicates), so any surplus is an unknown key.
    if (!ok || known != detail::object_size(object)) return std::unexpected(Error::Schema);
    return record;
  }

 private:
  template <class F>
  static bool read_field(const boost::json::object& object, const F& f, T& record, std::size_t& known) {
    const boost::json::value* found = detail::find(object, f.name);
    if (found == nullptr) return f.presence == Presence::Optional;
    ++known;
    using Member = std::remove_cvref_t<decltype(record.*(f.member))>;
    auto decoded = Codec<Member>::from(*found);
    if (!decoded) return false;
    record.*(f.member) = std::move(*decoded);
    return true;
  }
};

// Strict reading of a whole text as one value of T.
template <class T>
[[nodiscard]] std::expected<T, Error> read(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  return from_value<T>(*value);
}

// Compact writing in declared key order.
template <class T>
[[nodiscard]] SecretBuffer write(const T& record) {
  return write_value(to_value(record));
}

}  // namespace tarnwheel::json
