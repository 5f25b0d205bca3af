#pragma once

namespace ark {

// Lets assistive technology read what a label shows. A label given an accessible name ("Restore
// status") is otherwise heard by that name alone, never by its text ("Restore complete"); with this
// installed its name stays and its shown text is its accessible value and text. Installed once,
// before the first window is built; calling it again does nothing.
void InstallLabelAccessibility();

}  // namespace ark
