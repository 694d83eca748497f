// The remover: with a name it asks at once; No closes it, Yes removes, a failure keeps it open.
#include "gui_support.h"

#include "catalogue.h"
#include "harness/registry.h"
#include "harness/services.h"

// These tests open the remover on real services while a modal_script answers its message boxes and
// records them in the order they appear. The answers are queued before the window is made, because
// a window given a service name asks while it is being created. Afterwards the recorded texts, the
// window's quit flag and the service itself show what happened.
TEST(gui_remove, with_a_name_asks_at_once_and_no_removes_nothing) {
  plain_service service(fresh_name(L"koviguirm"), L"to be kept");
  ASSERT_TRUE(service.created);
  modal_script script;
  script.box(IDNO);
  test_record record = named_record(service.name);
  test_window w(IDD_REMOVE, record.get());
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(script.seen[0].text, box_text(MSG_CONFIRM_REMOVE, service.name.c_str()));
  EXPECT_TRUE(script.seen[0].has_no_button);
  // No is a success that closes the remover.
  EXPECT_TRUE(w.quit);
  EXPECT_TRUE(read_config(service.name).found);
}

TEST(gui_remove, yes_removes_the_service_and_closes) {
  plain_service service(fresh_name(L"koviguirm"), L"to be removed");
  ASSERT_TRUE(service.created);
  modal_script script;
  script.box(IDYES).box(IDOK);
  test_record record = named_record(service.name);
  test_window w(IDD_REMOVE, record.get());
  EXPECT_EQ(script.box_texts(),
            (std::vector<std::wstring>{box_text(MSG_CONFIRM_REMOVE, service.name.c_str()),
                                       box_text(MSG_REMOVE_SUCCEEDED, service.name.c_str())}));
  EXPECT_TRUE(w.quit);
  // Windows drops a deleted service only when its last open handle is closed, so the check polls
  // for up to ten seconds.
  EXPECT_TRUE(wait_until(10000, [&] { return service_gone(service.name); }));
}

TEST(gui_remove, a_failed_removal_keeps_the_window_open_for_another_name) {
  std::wstring missing = fresh_name(L"koviguinone");
  // The box says why, as the console does.
  std::wstring open_failed = box_text(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST));
  while (!open_failed.empty() && (open_failed.back() == L'\r' || open_failed.back() == L'\n')) open_failed.pop_back();
  modal_script script;
  script.box(IDYES).box(IDOK);
  test_record record = named_record(missing);
  test_window w(IDD_REMOVE, record.get());
  EXPECT_EQ(script.box_texts(),
            (std::vector<std::wstring>{box_text(MSG_CONFIRM_REMOVE, missing.c_str()),
                                       box_text(MSG_GUI_OPEN_FAILED, open_failed.c_str())}));
  EXPECT_FALSE(w.quit);
  // The rest of the test types into this same window, so it stops here if the window is gone.
  ASSERT_TRUE(IsWindow(w.window));

  plain_service service(fresh_name(L"koviguirm"), L"typed afterwards");
  ASSERT_TRUE(service.created);
  w.set_name(service.name);
  script.box(IDYES).box(IDOK);
  w.press(IDC_REMOVE);
  // The script still holds the two boxes of the failed attempt, so only the last one is compared.
  EXPECT_EQ(script.box_texts().back(), box_text(MSG_REMOVE_SUCCEEDED, service.name.c_str()));
  EXPECT_TRUE(w.quit);
}

TEST(gui_remove, without_a_name_waits_and_refuses_an_empty_or_overlong_one) {
  modal_script script;
  test_record record = named_record(L"");
  test_window w(IDD_REMOVE, record.get());
  EXPECT_TRUE(script.seen.empty());
  EXPECT_EQ(GetFocus(), w.main_control(IDC_NAME));
  // A name of SERVICE_NAME_CAPACITY characters already counts as too long, and gets the same box
  // as an empty one.
  for (const std::wstring &name : {std::wstring(), std::wstring(SERVICE_NAME_CAPACITY, L'x')}) {
    w.set_name(name);
    // Each press shows one box, so each pass queues one answer; the total of two below proves that
    // no other box appeared.
    script.box(IDOK);
    w.press(IDC_REMOVE);
    EXPECT_EQ(script.box_texts().back(), box_text(MSG_NO_SERVICE_NAME)) << name.size();
    EXPECT_FALSE(w.quit);
  }
  EXPECT_EQ(script.box_texts().size(), 2u);
}
