// A small recursive-descent evaluator for arithmetic expressions.
#include "tools/calculate.hpp"

#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"

namespace kiv::engine {

namespace {

// Thrown inside the evaluator and turned into the error text at its boundary.
struct EvalError {
  std::string message;
};

// All operators share one kind, and the parser tells them apart by their text. The end kind marks
// the end of the input.
enum class TokenKind { number, name, op, lparen, rparen, comma, end };

// The text is a view into the expression, so a token must not outlive it. The offset is a byte
// position for error messages, and the value has meaning for numbers only.
struct Token {
  TokenKind kind = TokenKind::end;
  std::string_view text;
  std::size_t offset = 0;
  double value = 0.0;
};

// Plain ASCII ranges do not depend on the locale and, unlike the <cctype> functions, accept
// negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of a well-formed decimal number that a double cannot hold: infinity when it is too
// large, zero when it is too small.
double out_of_range_value(std::string_view number) {
  const auto e = number.find_first_of("eE");
  // Without an exponent, e is npos and this takes the whole number.
  const std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    for (const char c : digits) {
      // The cap keeps a long run of exponent digits from overflowing, while the sign and rough
      // size that matter here survive.
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  // Decimal position of the first significant digit: > 0 means a magnitude of at least 1.
  const auto point = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, point);
  const auto first_int = int_part.find_first_not_of('0');
  long long position;
  if (first_int != std::string_view::npos) {
    // Leading zeros do not count. For "1234.5e400" the position is 4, and 4 + 400 is above 0, so
    // the result is infinity.
    position = static_cast<long long>(int_part.size() - first_int);
  } else {
    const std::string_view frac =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const auto first_frac = frac.find_first_not_of('0');
    // With no digit other than zero the value is zero, whatever the exponent says.
    if (first_frac == std::string_view::npos) return 0.0;
    // For "0.001e-400" two zeros follow the point, so the position is -2, the sum is -402 and the
    // result is zero.
    position = -static_cast<long long>(first_frac);
  }
  // The sign of the sum is enough because the number is known not to fit: it is either far above 1
  // or far below it.
  return position + exponent > 0 ? HUGE_VAL : 0.0;
}

// Splits the whole expression before any of it is evaluated. A sign is not made part of a number;
// it becomes an operator that the parser applies.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // A point starts a number only when a digit follows, so ".5" is one number and a lone "." ends
    // up as an unexpected character. "3." is also accepted.
    if (is_digit(c) || (c == '.' && i + 1 < text.size() && is_digit(text[i + 1]))) {
      while (i < text.size() && is_digit(text[i])) ++i;
      if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
      }
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // Looks ahead with j and moves i only once a digit is found. So "2e" becomes the number 2
        // and the name e, not a broken number.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
          while (j < text.size() && is_digit(text[j])) ++j;
          i = j;
        }
      }
      Token token{TokenKind::number, text.substr(start, i - start), start, 0.0};
      // from_chars does not take a leading "."; parse "0" + text in that case.
      std::string digits = token.text.front() == '.' ? "0" + std::string(token.text)
                                                     : std::string(token.text);
      const auto parsed =
          std::from_chars(digits.data(), digits.data() + digits.size(), token.value);
      // A value out of range also leaves ptr behind the last digit, so it passes this test and is
      // dealt with next.
      if (parsed.ptr != digits.data() + digits.size()) {
        throw EvalError{fmt::format("invalid number '{}'", token.text)};
      }
      if (parsed.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched when it is out of range, so it has to be worked
        // out here.
        token.value = out_of_range_value(digits);
      }
      tokens.push_back(token);
      continue;
    }
    if (is_name_start(c)) {
      while (i < text.size() && is_name_char(text[i])) ++i;
      tokens.push_back({TokenKind::name, text.substr(start, i - start), start, 0.0});
      continue;
    }
    switch (c) {
      case '+':
      case '-':
      case '/':
      case '%':
      case '^':
        tokens.push_back({TokenKind::op, text.substr(i, 1), start, 0.0});
        ++i;
        continue;
      case '*':
        // The longer operator is tried first; otherwise "2**3" would be read as two
        // multiplications.
        if (i + 1 < text.size() && text[i + 1] == '*') {
          tokens.push_back({TokenKind::op, text.substr(i, 2), start, 0.0});
          i += 2;
        } else {
          tokens.push_back({TokenKind::op, text.substr(i, 1), start, 0.0});
          ++i;
        }
        continue;
      case '(':
        tokens.push_back({TokenKind::lparen, text.substr(i, 1), start, 0.0});
        ++i;
        continue;
      case ')':
        tokens.push_back({TokenKind::rparen, text.substr(i, 1), start, 0.0});
        ++i;
        continue;
      case ',':
        tokens.push_back({TokenKind::comma, text.substr(i, 1), start, 0.0});
        ++i;
        continue;
      default:
        throw EvalError{
            fmt::format("unexpected character '{}' at byte {}", kiv::base::utf8::character_at(text, i), i)};
    }
  }
  // The parser reads tokens without bounds checks and relies on this last one to stop it.
  tokens.push_back({TokenKind::end, {}, text.size(), 0.0});
  return tokens;
}

// The argument counts are checked in Parser::call before apply runs, so the functions below index
// their arguments directly.
struct Function {
  std::string_view name;
  int min_args;
  int max_args;  // -1: any number from min_args up
  double (*apply)(const std::vector<double>&);
};

double signum(double x) {
  if (std::isnan(x)) return x;
  if (x > 0) return 1.0;
  if (x < 0) return -1.0;
  return x;  // keeps the sign of zero
}

// Arguments outside a function's domain are not errors: sqrt(-1) gives NaN, which
// run_calculate_tool reports as null. Angles are in radians, and round takes halves away from
// zero, so round(-2.5) is -3.
const Function kFunctions[] = {
    {"sqrt", 1, 1, [](const std::vector<double>& a) { return std::sqrt(a[0]); }},
    {"cbrt", 1, 1, [](const std::vector<double>& a) { return std::cbrt(a[0]); }},
    {"abs", 1, 1, [](const std::vector<double>& a) { return std::fabs(a[0]); }},
    {"exp", 1, 1, [](const std::vector<double>& a) { return std::exp(a[0]); }},
    {"ln", 1, 1, [](const std::vector<double>& a) { return std::log(a[0]); }},
    {"log2", 1, 1, [](const std::vector<double>& a) { return std::log2(a[0]); }},
    {"log10", 1, 1, [](const std::vector<double>& a) { return std::log10(a[0]); }},
    {"sin", 1, 1, [](const std::vector<double>& a) { return std::sin(a[0]); }},
    {"cos", 1, 1, [](const std::vector<double>& a) { return std::cos(a[0]); }},
    {"tan", 1, 1, [](const std::vector<double>& a) { return std::tan(a[0]); }},
    {"asin", 1, 1, [](const std::vector<double>& a) { return std::asin(a[0]); }},
    {"acos", 1, 1, [](const std::vector<double>& a) { return std::acos(a[0]); }},
    {"atan", 1, 1, [](const std::vector<double>& a) { return std::atan(a[0]); }},
    {"sinh", 1, 1, [](const std::vector<double>& a) { return std::sinh(a[0]); }},
    {"cosh", 1, 1, [](const std::vector<double>& a) { return std::cosh(a[0]); }},
    {"tanh", 1, 1, [](const std::vector<double>& a) { return std::tanh(a[0]); }},
    {"asinh", 1, 1, [](const std::vector<double>& a) { return std::asinh(a[0]); }},
    {"acosh", 1, 1, [](const std::vector<double>& a) { return std::acosh(a[0]); }},
    {"atanh", 1, 1, [](const std::vector<double>& a) { return std::atanh(a[0]); }},
    {"floor", 1, 1, [](const std::vector<double>& a) { return std::floor(a[0]); }},
    {"ceil", 1, 1, [](const std::vector<double>& a) { return std::ceil(a[0]); }},
    {"round", 1, 1, [](const std::vector<double>& a) { return std::round(a[0]); }},
    {"trunc", 1, 1, [](const std::vector<double>& a) { return std::trunc(a[0]); }},
    {"signum", 1, 1, [](const std::vector<double>& a) { return signum(a[0]); }},
    {"atan2", 2, 2, [](const std::vector<double>& a) { return std::atan2(a[0], a[1]); }},
    {"pow", 2, 2, [](const std::vector<double>& a) { return std::pow(a[0], a[1]); }},
    {"hypot", 2, 2, [](const std::vector<double>& a) { return std::hypot(a[0], a[1]); }},
    {"min", 1, -1,
     [](const std::vector<double>& a) {
       double m = a[0];
       // fmin ignores a NaN operand, so min(0/0, 3) is 3; the result is NaN only when every
       // argument is.
       for (const double x : a) m = std::fmin(m, x);
       return m;
     }},
    {"max", 1, -1,
     [](const std::vector<double>& a) {
       double m = a[0];
       for (const double x : a) m = std::fmax(m, x);
       return m;
     }},
};

// Names are compared exactly, so case matters. Null means unknown, which the caller turns into an
// error.
const Function* find_function(std::string_view name) {
  for (const auto& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Evaluates while it parses, without building a tree. Each grammar rule is a method that calls the
// next tighter-binding one: for "2+3*4", expression takes 2, term returns 12 and the sum is 14.
// The position only moves forward, so a parser serves one expression.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  double parse() {
    if (peek().kind == TokenKind::end) throw EvalError{"empty expression"};
    const double value = expression();
    // Catches leftovers such as "1 2" or "2)". There is no implied multiplication, so "2pi" fails
    // here as well.
    if (peek().kind != TokenKind::end) unexpected(peek());
    return value;
  }

 private:
  // One more level of nesting for the lifetime of the guard.
  class Level {
   public:
    // The input controls how deep the parser recurses, so the depth is bounded to keep the stack
    // from running out. The destructor gives the level back on normal return and when an inner
    // error passes through.
    explicit Level(int& depth) : depth_(depth) {
      if (++depth_ > kMaxExpressionDepth) {
        throw EvalError{fmt::format("expression nests deeper than {} levels",
                                    kMaxExpressionDepth)};
      }
    }
    ~Level() { --depth_; }
    // A copy would lower the shared count twice for one increase.
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    int& depth_;
  };

  const Token& peek() const { return tokens_[pos_]; }
  // Only primary can step over the end token, and it throws at once when it does, so peek stays
  // within the vector.
  const Token& next() { return tokens_[pos_++]; }
  bool at_op(std::string_view op) const {
    return peek().kind == TokenKind::op && peek().text == op;
  }

  [[noreturn]] static void unexpected(const Token& token) {
    if (token.kind == TokenKind::end) throw EvalError{"unexpected end of expression"};
    throw EvalError{fmt::format("unexpected '{}' at byte {}", token.text, token.offset)};
  }

  // expression := term (("+" | "-") term)*
  double expression() {
    double value = term();
    while (at_op("+") || at_op("-")) {
      // The operator is read before term() moves on. Looping here makes the operators group from
      // the left: "10-4-3" is (10-4)-3 = 3.
      const bool plus = next().text == "+";
      const double rhs = term();
      value = plus ? value + rhs : value - rhs;
    }
    return value;
  }

  // term := unary (("*" | "/" | "%") unary)*
  double term() {
    double value = unary();
    while (at_op("*") || at_op("/") || at_op("%")) {
      const std::string_view op = next().text;
      const double rhs = unary();
      if (op == "*") {
        value *= rhs;
      } else if (op == "/") {
        // Division by zero follows floating-point rules and is not an error: 1/0 is infinity and
        // 0/0 is NaN.
        value /= rhs;
      } else {
        // The remainder takes the sign of the left operand, so "-7 % 3" is -1.
        value = std::fmod(value, rhs);
      }
    }
    return value;
  }

  // unary := ("+" | "-") unary | power
  double unary() {
    // A sign binds more loosely than a power, so "-2^2" is -(2^2) = -4.
    if (at_op("+") || at_op("-")) {
      const bool minus = next().text == "-";
      // Every sign recurses, so a long run such as "----1" has to count towards the nesting limit
      // too.
      Level level(depth_);
      const double value = unary();
      return minus ? -value : value;
    }
    return power();
  }

  // power := primary (("^" | "**") unary)?
  double power() {
    const double base = primary();
    if (at_op("^") || at_op("**")) {
      next();
      Level level(depth_);
      // Parsing the exponent with unary allows "2^-1" = 0.5 and groups powers from the right:
      // "2^3^2" is 2^9 = 512.
      const double exponent = unary();
      return std::pow(base, exponent);
    }
    return base;
  }

  // primary := number | name | name "(" arguments ")" | "(" expression ")"
  double primary() {
    // The reference stays valid through the nested calls because tokens_ does not change during
    // parsing.
    const Token& token = next();
    switch (token.kind) {
      case TokenKind::number:
        return token.value;
      case TokenKind::lparen: {
        Level level(depth_);
        const double value = expression();
        expect_rparen();
        return value;
      }
      case TokenKind::name:
        // A name followed by "(" is taken as a call before the constants are tried, so "pi(2)"
        // reports an unknown function.
        if (peek().kind == TokenKind::lparen) return call(token);
        if (token.text == "pi") return std::numbers::pi;
        if (token.text == "e") return std::numbers::e;
        throw EvalError{fmt::format("unknown variable '{}'", token.text)};
      // A missing operand ends up here: "2+" meets the end token and "2+*3" meets the "*".
      default:
        unexpected(token);
    }
  }

  // On entry the name has been consumed and the next token is known to be "(".
  double call(const Token& name) {
    const Function* function = find_function(name.text);
    // Looked up before the arguments are parsed, so an unknown name is reported ahead of any
    // mistake inside its parentheses.
    if (function == nullptr) throw EvalError{fmt::format("unknown function '{}'", name.text)};
    next();  // "("
    Level level(depth_);
    std::vector<double> args;
    // "sqrt()" gets through the grammar with no arguments and is refused by the count check below.
    // "max(1,)" fails sooner, because an expression must follow a comma.
    if (peek().kind != TokenKind::rparen) {
      args.push_back(expression());
      while (peek().kind == TokenKind::comma) {
        next();
        args.push_back(expression());
      }
    }
    expect_rparen();
    const int count = static_cast<int>(args.size());
    // A negative maximum means no upper limit. "atan2(1)" stops here with 2 expected and 1 given.
    if (count < function->min_args || (function->max_args >= 0 && count > function->max_args)) {
      std::string expected =
          function->max_args < 0
              ? fmt::format("at least {}", function->min_args)
              : fmt::format("{}", function->min_args);
      throw EvalError{fmt::format("function '{}' takes {} argument{}, got {}", name.text,
                                  expected,
                                  function->min_args == 1 && function->max_args == 1 ? "" : "s",
                                  count)};
    }
    return function->apply(args);
  }

  // Input that simply ends gets its own message about the missing parenthesis, while "(1 2"
  // reports the unexpected 2.
  void expect_rparen() {
    if (peek().kind != TokenKind::rparen) {
      if (peek().kind == TokenKind::end) throw EvalError{"missing ')' at end of expression"};
      unexpected(peek());
    }
    next();
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  // Counts the Level guards now alive, across parentheses, calls, signs and exponents together.
  int depth_ = 0;
};

}  // namespace

Outcome<double> evaluate_expression(std::string_view text) {
  // Checked before tokenizing, which bounds the time and memory one expression can take.
  if (text.size() > kMaxExpressionBytes) {
    return Outcome<double>::failure(fmt::format(
        "expression is {} bytes long, the limit is {}", text.size(), kMaxExpressionBytes));
  }
  try {
    // Tokenizing finishes before parsing starts, so a bad character anywhere is reported ahead of
    // an earlier syntax error. The tokens view text, which outlives the parser.
    Parser parser(tokenize(text));
    return Outcome<double>::success(parser.parse());
  } catch (const EvalError& e) {
    return Outcome<double>::failure(e.message);
  }
}

ToolOutcome run_calculate_tool(const json::Value& parameters) {
  const json::Value* expression =
      parameters.is_object() ? parameters.find("expression") : nullptr;
  // Parameters that are not an object, lack the member or hold something other than a string in it
  // all give the same message.
  if (expression == nullptr || !expression->is_string()) {
    return ToolOutcome::failure("missing 'expression' parameter");
  }
  auto value = evaluate_expression(expression->as_string());
  if (!value) {
    return ToolOutcome::failure(fmt::format("failed to evaluate expression: {}", value.error()));
  }
  const double result = value.value();
  json::Value out = json::Value::object();
  // JSON has no infinity or NaN, so such a result is a success holding null: "1/0" gives
  // {"result": null}.
  out.set("result", std::isfinite(result) ? json::Value(result) : json::Value(nullptr));
  return ToolOutcome::success(std::move(out));
}

}  // namespace kiv::engine
