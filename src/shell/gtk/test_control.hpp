#pragma once
// The control socket of the program's end-to-end tests, opened only when the environment
// variable TARVELIN_TEST_CONTROL names a socket path (only tests set it). Each request is one
// line of JSON, each answer one line {"ok": value} or {"err": text}:
//   {"op": "eval", "script": body}   runs `body` as an async function in the loaded page
//   {"op": "dialog", "path": p}      answers the open file dialog with p (null cancels)
//   {"op": "menu", "id": id}         chooses the tray menu item
//   {"op": "close"}                  asks the window to close, as its close button does
//   {"op": "window"}                 {"visible": bool, "page": bool}: shown, page loaded
namespace tarvelin {

class GtkShell;

inline constexpr const char* kTestControlVariable = "TARVELIN_TEST_CONTROL";

// Listens on the path the variable names, when it is set; does nothing otherwise.
void open_test_control(GtkShell& shell);

}  // namespace tarvelin
