#include "pkg/storeapi/json_document.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace storeapi::json_detail {

namespace {

// Builds the document from the parser's events. Arrays and objects in the
// making are kept on a stack of their own, so depth costs no recursion.
class DocumentBuilder : public nlohmann::json_sax<OrderedJson> {
 public:
  explicit DocumentBuilder(OrderedJson& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() override { return Place(nullptr); }
  bool boolean(bool value) override { return Place(value); }
  bool number_integer(number_integer_t value) override { return Place(value); }
  bool number_unsigned(number_unsigned_t value) override { return Place(value); }
  bool number_float(number_float_t value, const string_t&) override { return Place(value); }
  bool string(string_t& value) override { return Place(std::move(value)); }
  bool binary(binary_t& value) override { return Place(OrderedJson::binary(std::move(value))); }

  bool start_object(std::size_t) override {
    open_.push_back({Put(OrderedJson::object()), {}, {}});
    return true;
  }
  bool key(string_t& name) override {
    Open& object = open_.back();
    auto [at, fresh] = object.index.try_emplace(name, object.members.size());
    if (fresh) object.members.emplace_back(std::move(name), nullptr);
    member_value_ = &object.members[at->second].second;
    return true;
  }
  bool end_object() override {
    Open& object = open_.back();
    auto& members = object.value->get_ref<OrderedJson::object_t&>();
    members.reserve(object.members.size());
    for (auto& [name, value] : object.members) members.emplace_back(std::move(name), std::move(value));
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    open_.push_back({Put(OrderedJson::array()), {}, {}});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view message = e.what();
    if (const auto tag_end = message.find("] "); message.starts_with('[') && tag_end != message.npos) {
      message.remove_prefix(tag_end + 2);
    }
    error_ = message;
    return false;
  }

 private:
  // An array, or an object whose members are gathered apart until it
  // closes: the library's member list neither looks a name up quickly nor
  // moves its members when it grows (it copies them, deeply).
  struct Open {
    OrderedJson* value;
    std::vector<std::pair<std::string, OrderedJson>> members;
    std::unordered_map<std::string, std::size_t> index;  // member name -> place in `members`
  };

  bool Place(OrderedJson value) {
    Put(std::move(value));
    return true;
  }

  // Places a value where the text puts it and returns where it now lives,
  // which stays put while it is open: only the innermost open value grows.
  OrderedJson* Put(OrderedJson value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    OrderedJson& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<OrderedJson::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_value_ = std::move(value);  // an object's member
    return member_value_;
  }

  OrderedJson& root_;
  std::vector<Open> open_;
  OrderedJson* member_value_ = nullptr;  // the value of the member whose name came last
  std::string error_;
};

}  // namespace

base::Result<OrderedJson> ParseOrdered(std::string_view text) {
  OrderedJson document;
  DocumentBuilder builder(document);
  if (!OrderedJson::sax_parse(text, &builder)) return base::Fail(builder.error());
  return document;
}

}  // namespace storeapi::json_detail
