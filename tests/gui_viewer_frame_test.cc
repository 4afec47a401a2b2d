// The viewer right after construction, its header and main area, the help box, font scaling
// with the main area's height, and hiding a screen.

#include <map>
#include <string>
#include <vector>

#include "tests/gui_fixture.h"

namespace velmora_test {
namespace {

using ::testing::ElementsAre;

TEST_F(GuiTest, ConstructionSetsTheSharedResources) {
  EXPECT_EQ(text({tk::MainWindow::path, "cget", "-bg"}), "#b8b8b9");
  // Two separate states are checked here: holds_no_value() means nothing has been stored yet,
  // while is_removed() becomes true only after a stored value has been taken away. The last test
  // in this file ends in the opposite combination.
  EXPECT_TRUE(gui->pages.holds_no_value());
  EXPECT_FALSE(gui->pages.is_removed());
  EXPECT_EQ(gui->page_num, 0u);
  EXPECT_EQ(gui->adjustable_font_size_param, 0.017);

  // Each named font is read back from Tk itself, so the test covers the configured font and not
  // just the name kept in the Gui.
  struct {
    std::string font;
    long long size;
  } fonts[] = {{gui->label_size_changing_font, 11}, {gui->main_font, 13}, {gui->smaller_font, 8}};
  for (const auto& font : fonts) {
    SCOPED_TRACE(font.font);
    EXPECT_EQ(text({"font", "configure", font.font, "-family"}), "Microsoft Sans Serif");
    EXPECT_EQ(integer({"font", "configure", font.font, "-size"}), font.size);
  }

  EXPECT_THAT(gui->good, ElementsAre("<ButtonRelease-1>", "<Leave>", "<Control-c>", "<Control-C>",
                                     "<Control-x>", "<Control-X>"));
  // This list is the six events of good followed by eight Shift navigation keys. ElementsAre also
  // compares order and length, so an extra or moved entry fails.
  EXPECT_THAT(gui->better, ElementsAre("<ButtonRelease-1>", "<Leave>", "<Control-c>", "<Control-C>",
                                       "<Control-x>", "<Control-X>", "<Shift-Left>", "<Shift-Up>",
                                       "<Shift-Right>", "<Shift-Down>", "<Shift-Home>",
                                       "<Shift-End>", "<Shift-Next>", "<Shift-Prior>"));
}

TEST_F(GuiTest, PasteMenuHasOneEntryAndIsNotPosted) {
  const std::string& menu = gui->context_menu_paste;
  EXPECT_EQ(text({"winfo", "class", menu}), "Menu");
  EXPECT_EQ(text({"winfo", "parent", menu}), ".");
  EXPECT_EQ(integer({menu, "cget", "-tearoff"}), 0);
  // Tk returns the index of the last entry, so "0" means exactly one entry. With -tearoff on, the
  // tear-off line would take index 0 and shift Paste to 1.
  EXPECT_EQ(text({menu, "index", "end"}), "0");
  EXPECT_EQ(text({menu, "type", 0}), "command");
  EXPECT_EQ(text({menu, "entrycget", 0, "-label"}), "Paste");
  // Only the presence of a command is checked, not what it runs.
  EXPECT_FALSE(text({menu, "entrycget", 0, "-command"}).empty());
  EXPECT_EQ(integer({"winfo", "ismapped", menu}), 0);
  // Made before main_font became the default, so it keeps Tk's menu font.
  EXPECT_NE(text({menu, "cget", "-font"}), gui->main_font);
  const std::string focus_out = text({"bind", menu, "<FocusOut>"});
  EXPECT_FALSE(focus_out.empty());
}

TEST_F(GuiTest, HeaderAboveMainAreaWithCentredTitleAndHelp) {
  ASSERT_TRUE(wait_for_main_window());
  EXPECT_THAT(pack_slaves("."), ElementsAre(gui->frame_header, gui->frame));
  auto header = manager_info("pack", gui->frame_header);
  EXPECT_EQ(header["-fill"], "x");
  EXPECT_EQ(header["-expand"], "0");
  EXPECT_EQ(header["-side"], "top");
  auto main_area = manager_info("pack", gui->frame);
  EXPECT_EQ(main_area["-fill"], "both");
  EXPECT_EQ(main_area["-expand"], "1");
  EXPECT_EQ(text({gui->frame, "cget", "-bg"}), "#b8b8b9");
  EXPECT_EQ(text({gui->frame_header, "cget", "-bg"}), "#414141");

  auto title = manager_info("grid", gui->lbl_title);
  EXPECT_EQ(title["-column"], "1");
  EXPECT_EQ(title["-row"], "0");
  auto help = manager_info("grid", gui->btn_help);
  EXPECT_EQ(help["-column"], "2");
  EXPECT_EQ(help["-row"], "0");
  const long long weights[] = {1, 0, 0, 1};
  for (int column = 0; column < 4; ++column) {
    EXPECT_EQ(integer({"grid", "columnconfigure", gui->frame_header, column, "-weight"}),
              weights[column])
        << "column " << column;
  }

  EXPECT_EQ(text({gui->lbl_title, "cget", "-text"}), "Velmora");
  EXPECT_EQ(integer({gui->lbl_title, "cget", "-height"}), 2);
  EXPECT_EQ(integer({gui->lbl_title, "cget", "-padx"}), 25);
  EXPECT_EQ(text({gui->lbl_title, "cget", "-bg"}), "#414141");
  EXPECT_EQ(text({gui->lbl_title, "cget", "-fg"}), "#b8b8b9");
  EXPECT_EQ(text({gui->lbl_title, "cget", "-font"}), gui->main_font);
  EXPECT_EQ(text({gui->btn_help, "cget", "-text"}), "?");
  EXPECT_EQ(text({gui->btn_help, "cget", "-font"}), gui->main_font);

  // Side by side in the middle: the spare width goes to the two empty outer columns.
  const long long header_width = integer({"winfo", "width", gui->frame_header});
  const long long title_x = integer({"winfo", "x", gui->lbl_title});
  const long long help_x = integer({"winfo", "x", gui->btn_help});
  const long long title_width = integer({"winfo", "width", gui->lbl_title});
  const long long help_width = integer({"winfo", "width", gui->btn_help});
  EXPECT_EQ(help_x, title_x + title_width);
  EXPECT_NEAR(static_cast<double>(title_x),
              static_cast<double>(header_width - (help_x + help_width)), 1.0);
}

TEST_F(GuiTest, HeaderWidgetsChangeOnlyTheirOwnOptions) {
  // Options whose value differs from Tk's default for the widget's class.
  const auto changed_options = [&](const std::string& widget) {
    std::map<std::string, std::string> changed;
    for (const tk::Obj& record : root->call({widget, "configure"}).elements()) {
      const std::vector<tk::Obj> fields = record.elements();
      if (fields.size() != 5) continue;  // an alias such as -bg
      if (fields[3].text() != fields[4].text()) changed[fields[0].text()] = fields[4].text();
    }
    return changed;
  };
  const struct {
    const char* name;
    const std::string& widget;
    std::map<std::string, std::string> options;
  } cases[] = {
      {"main area", gui->frame, {{"-background", "#b8b8b9"}}},
      {"header", gui->frame_header, {{"-background", "#414141"}}},
      {"title",
       gui->lbl_title,
       {{"-text", "Velmora"},
        {"-height", "2"},
        {"-padx", "25"},
        {"-background", "#414141"},
        {"-foreground", "#b8b8b9"},
        {"-font", gui->main_font}}},
      // No colours: "?" looks like any button of the desktop.
      {"help button",
       gui->btn_help,
       {{"-text", "?"},
        {"-font", gui->main_font},
        {"-command", text({gui->btn_help, "cget", "-command"})}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changed_options(c.widget), c.options) << c.name;
  }
}

TEST_F(GuiTest, HelpShowsItsThreeLines) {
  root->call({gui->btn_help, "invoke"});
  // Must be an ASSERT, because the next statement indexes boxes[0].
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (MessageBox{.icon = "info",
                                  .type = "ok",
                                  .title = "Help",
                                  .message = "1. Write any corrections on the errata sheet\n"
                                             "2. Use 'prev' and 'next' to change pages\n"
                                             "3. Use 'home' to exit the transcript",
                                  .parent = ""}));
}

// Resizes the main window so that the main area is `height` pixels high and handles events
// until it is, the main area's <Configure> included.
::testing::AssertionResult resize_main_area(const tk::MainWindow& root, const viewer::Gui& gui,
                                            long long height) {
  const long long header = root.call({"winfo", "height", gui.frame_header}).integer();
  root.call({"wm", "geometry", tk::MainWindow::path, "550x" + std::to_string(header + height)});
  long long seen = 0;
  ::testing::AssertionResult resized =
      handle_events_until(root, "the main area " + std::to_string(height) + " pixels high", [&] {
        seen = root.call({"winfo", "height", gui.frame}).integer();
        return seen == height;
      });
  if (!resized) return resized << " (it is " << seen << ")";
  handle_events_sent_so_far(root);
  return resized;
}

TEST_F(GuiTest, TranscriptFontFollowsMainAreaHeight) {
  struct {
    double factor;
    long long height;
    long long size;
  } cases[] = {
      {0.021, 1, 0},    {0.021, 47, 0},   {0.021, 48, 1},    {0.021, 477, 10},
      {0.021, 500, 10}, {0.021, 524, 11}, {0.021, 1000, 21}, {0.017, 58, 0},
      {0.017, 59, 1},   {0.017, 471, 8},  {0.017, 500, 8},   {0.017, 1000, 17},
  };
  // The header's height, which the resizes build on, is known once the window is shown.
  ASSERT_TRUE(wait_for_main_window());
  for (const auto& c : cases) {
    SCOPED_TRACE("factor " + std::to_string(c.factor) + " height " + std::to_string(c.height));
    gui->adjustable_font_size_param = c.factor;
    // A different height first, so that each case sees a real <Configure> of its own.
    ASSERT_TRUE(resize_main_area(*root, *gui, c.height + 7));
    ASSERT_TRUE(resize_main_area(*root, *gui, c.height));
    EXPECT_EQ(integer({"font", "configure", gui->label_size_changing_font, "-size"}), c.size);
  }
}

TEST_F(GuiTest, ResizeReadsTheFactorAnewAndTruncates) {
  // Same height twice: the size is set again with whatever factor is in force.
  struct {
    double factor;
    int height;
    long long size;
  } cases[] = {{0.021, 500, 10}, {0.017, 500, 8}, {0.0199, 100, 1}, {-0.021, 100, -2}};
  // Shown first, so that no late <Configure> from the window manager overrides the generated
  // ones.
  ASSERT_TRUE(wait_for_main_window());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.factor));
    gui->adjustable_font_size_param = c.factor;
    root->call({"event", "generate", gui->frame, "<Configure>", "-height", c.height});
    EXPECT_EQ(integer({"font", "configure", gui->label_size_changing_font, "-size"}), c.size);
  }
}

TEST_F(GuiTest, ForgetWidgetsHidesAndRemovesPagesOnlyWhenAsked) {
  update();
  const std::vector<std::string> form = pack_slaves(gui->frame);
  // The packed order must equal the list that is later passed to forget_widgets, otherwise hiding
  // by that list would prove little.
  ASSERT_EQ(form, gui->list_submit_widgets);

  // An empty list hides nothing, and without a second argument the pages stay untouched.
  gui->forget_widgets({});
  EXPECT_EQ(pack_slaves(gui->frame), form);
  EXPECT_TRUE(gui->pages.holds_no_value());

  // Stores a real value, so that the next call can show that hiding widgets alone leaves both of
  // its lines in place.
  gui->pages.set(viewer::Pages::from_text("one\ntwo"));
  gui->forget_widgets(gui->list_submit_widgets);
  EXPECT_TRUE(pack_slaves(gui->frame).empty());
  ASSERT_FALSE(gui->pages.is_removed());
  EXPECT_EQ(gui->pages.read().line_count(), 2u);
  for (const std::string& widget : form) {
    EXPECT_EQ(integer({"winfo", "exists", widget}), 1) << widget << " is hidden, not destroyed";
    EXPECT_EQ(text({"winfo", "parent", widget}), gui->frame);
  }

  // Builds the second screen, so that there is a document widget list to hide in the call that
  // also removes the pages.
  gui->construct_displaying_document_widgets();
  gui->update_display();
  // Passing the address of the stored pages is what asks for their removal. Afterwards the holder
  // counts as removed, not as never filled, and read() throws.
  gui->forget_widgets(gui->list_document_widgets, &gui->pages.read());
  EXPECT_TRUE(pack_slaves(gui->frame).empty());
  EXPECT_TRUE(gui->pages.is_removed());
  EXPECT_FALSE(gui->pages.holds_no_value());
  EXPECT_THROW(gui->pages.read(), std::logic_error);
}

}  // namespace
}  // namespace velmora_test
