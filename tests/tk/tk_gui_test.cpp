// The Tcl/Tk binding: literal words, callbacks that never throw into Tcl,
// command lifetimes and the cross-thread hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/gui.h"
#include "tk/tk.h"

namespace {

// Gives each test an interpreter of its own and gathers what reaches its error handler, as text,
// in `errors`.
class TkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    interp = std::make_unique<tk::Interp>();
    interp->set_error_handler([this](std::exception_ptr e) { errors.push_back(tk::describe(e)); });
  }
  std::unique_ptr<tk::Interp> interp;
  std::vector<std::string> errors;
};

TEST_F(TkTest, WordsReachTkLiterally) {
  // Each text means something to Tcl's parser or is easily lost: evaluated as script, "[exit 3]"
  // would end the test program, "{" would be incomplete and "" would vanish as a word.
  for (const std::string text : {"[exit 3]", "$x", "{", "}", "\"", "\\", "a b\nc", ";exit 4", ""}) {
    SCOPED_TRACE(text);
    interp->set_var("v", text);
    EXPECT_EQ(interp->call({"set", "v"}), text);
    interp->call({"wm", "title", ".", text});
    EXPECT_EQ(interp->call({"wm", "title", "."}), text);
    interp->call({"label", ".l", "-text", text});
    EXPECT_EQ(interp->call({".l", "cget", "-text"}), text);
    // The next round creates .l again, which Tk refuses while the path is taken.
    interp->call({"destroy", ".l"});
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(TkTest, TclErrorsBecomeExceptions) {
  EXPECT_THROW(interp->call({"no_such_command"}), tk::TclError);
  try {
    interp->call({"error", "boom"});
    FAIL();
  } catch (const tk::TclError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST_F(TkTest, CallbackExceptionsGoToTheHandlerNotThroughTcl) {
  std::string cmd = interp->register_command([](const tk::CommandArgs&) -> std::string {
    throw std::runtime_error("inside callback");
  });
  // The caller sees an empty result and no TclError; the exception shows up only in `errors`.
  EXPECT_EQ(interp->call({cmd}), "");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("inside callback"), std::string::npos);

  std::string pred = interp->register_predicate([](const tk::CommandArgs&) -> bool { throw std::logic_error("x"); });
  // A predicate that throws counts as false, so a Tcl condition built on it still gets a boolean.
  EXPECT_EQ(interp->call({pred}), "0");
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(TkTest, CommandArgumentsArriveAsTexts) {
  tk::CommandArgs seen;
  std::string cmd = interp->register_command([&](const tk::CommandArgs& a) {
    seen = a;
    return std::string("ok [x]");
  });
  // The integer 5 arrives as "5", and the brackets in the result come back without being run as a
  // command.
  EXPECT_EQ(interp->call({cmd, "[exit 3]", "$x", 5}), "ok [x]");
  EXPECT_EQ(seen, (tk::CommandArgs{"[exit 3]", "$x", "5"}));
}

TEST_F(TkTest, CommandsOfAWidgetGoWithIt) {
  interp->call({"frame", ".f"});
  interp->call({"frame", ".f.inner"});
  std::string a = interp->register_command([](const tk::CommandArgs&) { return std::string(); }, ".f");
  // Tied to the inner frame, which is never destroyed by name: it goes because destroying .f takes
  // its children along.
  std::string b = interp->register_command([](const tk::CommandArgs&) { return std::string(); }, ".f.inner");
  // Tied to no widget, so it has to survive the destruction of .f.
  std::string keep = interp->register_command([](const tk::CommandArgs&) { return std::string(); });
  bool destroyed = false;
  interp->on_destroy(".f", [&] { destroyed = true; });
  interp->call({"destroy", ".f"});
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(interp->command_exists(a));
  EXPECT_FALSE(interp->command_exists(b));
  EXPECT_TRUE(interp->command_exists(keep));
}

TEST_F(TkTest, ACommandMayDestroyItsOwnWidget) {
  interp->call({"frame", ".f"});
  int runs = 0;
  // Destroying .f unregisters this command while its callback is still running. The callable must
  // stay alive until it returns, or the return value below would come from freed state.
  std::string cmd = interp->register_command(
      [&](const tk::CommandArgs&) {
        ++runs;
        interp->call({"destroy", ".f"});
        return std::string("after destroy");
      },
      ".f");
  EXPECT_EQ(interp->call({cmd}), "after destroy");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(interp->command_exists(cmd));
}

TEST_F(TkTest, AfterRunsOnceAndCleansUp) {
  int runs = 0;
  interp->after(0, [&] { ++runs; });
  std::string idle = interp->after_idle([&] { ++runs; });
  ASSERT_TRUE(testing_support::pump_until(*interp, [&] { return runs == 2; }));
  // A further round of events, so that a callback wrongly left scheduled would run again and raise
  // the count.
  testing_support::pump(*interp);
  EXPECT_EQ(runs, 2);
  // "after info" lists what is still pending, so no script may be left behind by either kind.
  EXPECT_TRUE(interp->call_list({"after", "info"}).empty());
}

TEST_F(TkTest, WriteTracesFireForEveryWrite) {
  interp->set_var("v", "");
  int writes = 0;
  tk::Trace t = interp->trace_write("v", [&] { ++writes; });
  interp->set_var("v", "a");
  // Writing the same value again counts too. With the set from Tcl below that makes three; the
  // first write came before the trace.
  interp->set_var("v", "a");
  interp->call({"set", "v", "b"});
  EXPECT_EQ(writes, 3);
  // Ends the trace, so the write of "c" leaves the count at 3.
  t.reset();
  interp->set_var("v", "c");
  EXPECT_EQ(writes, 3);
}

TEST_F(TkTest, BackgroundErrorsOfTclScriptsReachTheHandler) {
  // The error strikes in the event loop, where no call of ours is waiting to turn it into an
  // exception.
  interp->call({"after", 0, "error background-boom"});
  ASSERT_TRUE(testing_support::pump_until(*interp, [&] { return !errors.empty(); }));
  EXPECT_NE(errors[0].find("background-boom"), std::string::npos);
}

TEST_F(TkTest, PostsRunOnTheInterpreterThread) {
  auto tk_thread = std::this_thread::get_id();
  std::atomic<int> runs{0};
  std::atomic<bool> wrong_thread{false};
  tk::Dispatcher d = interp->dispatcher();
  std::thread worker([&] {
    for (int i = 0; i < 10; ++i) {
      d.post([&] {
        if (std::this_thread::get_id() != tk_thread) wrong_thread = true;
        ++runs;
      });
    }
  });
  // All ten posts are made by now, but this thread has yet to pump events; the callbacks borrow
  // locals, which outlive them because the test waits for the count.
  worker.join();
  ASSERT_TRUE(testing_support::pump_until(*interp, [&] { return runs == 10; }));
  EXPECT_FALSE(wrong_thread);
}

TEST_F(TkTest, PostsAfterTheInterpreterIsGoneAreDropped) {
  tk::Dispatcher d = interp->dispatcher();
  bool ran = false;
  // True says that the post was accepted, not that it ran: nothing has pumped events yet.
  EXPECT_TRUE(d.post([&] { ran = true; }));
  interp.reset();
  EXPECT_FALSE(d.alive());
  EXPECT_FALSE(d.post([&] { ran = true; }));
  // The post queued before the end finds the interpreter gone.
  tk::Interp next;
  // A second interpreter on the same thread gives the leftover post a chance to run, which it must
  // not take.
  testing_support::pump(next);
  EXPECT_FALSE(ran);
}

TEST_F(TkTest, PhotosRoundTripPixels) {
  std::string photo = interp->call({"image", "create", "photo", "-width", 2, "-height", 1});
  tk::Interp::Pixels px;
  px.width = 2;
  px.height = 1;
  // Two pixels of four bytes each, opaque red and blue with alpha 128; the partial alpha shows
  // that transparency survives the round trip unrounded.
  px.rgba = {255, 0, 0, 255, 0, 0, 255, 128};
  interp->photo_put(photo, px);
  auto back = interp->photo_get(photo);
  EXPECT_EQ(back.width, 2);
  EXPECT_EQ(back.rgba, px.rgba);
}

}  // namespace
