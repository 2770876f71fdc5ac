#pragma once
// The wait tools' page conditions read the user's browser through the browser tools' shared connection.
namespace ostrel::actuator::flow_browser {

// Plugs the shared DevTools connection into the wait tools (flow::set_browser_connect).
void install();

}  // namespace ostrel::actuator::flow_browser
