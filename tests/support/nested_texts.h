// Texts that evaluate texts inside one another (str2num, MyInline, My_Eval), and a thread with a
// stack of a chosen size to evaluate them on.
//
// Each level's text is spelled by character arithmetic from the one inside it, so that no quote
// is ever doubled and a text grows by a few dozen characters a level, not twice its length.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qm::testing {

// An expression whose value is a character row: the characters whose codes `before` gives
// (such as "40+zeros(1,3)", three opening parentheses), then `text`, then those of `after`.
// `text` stands in a quoted code: the code of each character shifted by a key that the
// expression takes back off, the key chosen so that the code holds the fewest quotes, which
// are doubled. `text` must be printable ASCII.
inline std::string spelledText(const std::string& text, const std::string& before = "",
                               const std::string& after = "") {
    const auto coded = [](char c, int key) {
        return static_cast<char>(((c - 64 - key) % 95 + 95) % 95 + 32);
    };
    for (char c : text) {
        if (c < 32 || c > 126) throw std::invalid_argument("not printable ASCII");
    }
    // Under key k one character codes to the quote: the one that occurs least picks the key.
    std::array<std::size_t, 128> count{};
    for (char c : text) ++count[static_cast<unsigned char>(c)];
    const auto quotes = [&](int key) {
        for (int c = 32; c < 127; ++c) {
            if (coded(static_cast<char>(c), key) == '\'') return count[static_cast<std::size_t>(c)];
        }
        return std::size_t{0};
    };
    int key = 0;
    for (int k = 1; k < 95; ++k) key = quotes(k) < quotes(key) ? k : key;
    std::string code;
    for (char c : text) {
        const char k = coded(c, key);
        code += k == '\'' ? std::string("''") : std::string(1, k);
    }
    return "[" + before + " mod('" + code + "'+" + std::to_string(key) + ",95)+32 " + after +
           " '']";
}

// An expression whose value is `text`, in digits only ("[49 43 49 '']" for "1+1"): no name
// stands in it for Find_Var to find.
inline std::string spelledInDigits(const std::string& text) {
    std::string codes = "[";
    for (char c : text) codes += std::to_string(static_cast<unsigned char>(c)) + " ";
    return codes + "'']";
}

// Character codes of `count` characters `c` (for spelledText's `before` and `after`).
inline std::string codes(char c, int count) {
    return std::to_string(static_cast<int>(c)) + "+zeros(1," + std::to_string(count) + ")";
}

// Character codes of the range tail ":1:1...:1" of `links` links: a tree `links` / 2 levels tall.
inline std::string rangeTail(int links) {
    return "49+9*mod(1:" + std::to_string(2 * links) + ",2)";
}

// `levels` str2num calls inside one another, the innermost on a text of `brackets` nested
// brackets, each other one on a text that spells the call inside it followed by a range of
// `links` links (by default 1,980: a tree 990 levels tall, near the parser's bound). Its value
// is 1. Forty-one levels as the defaults make them are some 2,600 characters.
inline std::string str2numChain(int levels, int links = 1980, int brackets = 198) {
    std::string text = "str2num('" + std::string(brackets, '[') + "1" +
                       std::string(brackets, ']') + "')";
    for (int k = 1; k < levels; ++k) {
        text = "str2num(" + spelledText(text, "", rangeTail(links)) + ")";
    }
    return text;
}

// Runs `f` on a new thread whose stack is `bytes` large, and gives back what it returns or
// throws.
template <class T>
T onStackOf(std::size_t bytes, const std::function<T()>& f) {
    struct Job {
        const std::function<T()>* f;
        std::optional<T> result;
        std::exception_ptr error;
    } job{&f, std::nullopt, nullptr};
    const auto run = [](void* p) -> void* {
        Job& j = *static_cast<Job*>(p);
        try {
            j.result.emplace((*j.f)());
        } catch (...) {
            j.error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) throw std::runtime_error("pthread_attr_init failed");
    const bool sized = pthread_attr_setstacksize(&attr, bytes) == 0;
    pthread_t thread;
    const bool started = sized && pthread_create(&thread, &attr, run, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) throw std::runtime_error("no thread with that stack could be started");
    if (pthread_join(thread, nullptr) != 0) throw std::runtime_error("pthread_join failed");
    if (job.error) std::rethrow_exception(job.error);
    return std::move(*job.result);
}

}  // namespace qm::testing
