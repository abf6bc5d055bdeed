#include "live/question.h"

#include <gtest/gtest.h>

namespace kivo::live {
namespace {

TEST(IsQuestion, ReadsAPhraseAsAQuestionByItsMarkOrItsFirstWord) {
  struct Case {
    const char* text;
    bool question;
  };
  const Case cases[] = {
      {"can you send the slides", true},
      {"What's next", false},                 // two words, no mark
      {"What's the plan for Monday", false},  // letters only: "whats"
      {"Really?", true},
      {"  how about tomorrow  ", true},
      {"", false},
      {"   ", false},
      {"ok?  ", true},
      {"So, what now", false},
      {"WHERE ARE WE", true},
      {"\u00a0Is\u3000that right\u2003", true},  // other white space counts too
      {"\"Should we start\"", true},             // punctuation around the word is dropped
      {"Wh-o is there", true},
      {"Shall we go", false},
      {"Is it?\n", true},
      {"Anyone there ok", false},
      {"Ça va bien", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_question(c.text), c.question) << '"' << c.text << '"';
}

}  // namespace
}  // namespace kivo::live
