// The job entries of section "Jobs":
//
//   <job id="4711" failLoadOptions="false">
//     <taskOption number="77">vc1.example</taskOption>
//     <taskOption number="82" fail="true"/>
//     <taskOption number="75" failOnRead="2">admin</taskOption>
//     <taskFlag number="120015">true</taskFlag>
//     <restoreOptions flag="1"><virtualServer instanceId="3"/></restoreOptions>
//   </job>
#pragma once

#include <pugixml.hpp>

namespace platform {

// The <job> of `jobId`; an empty node when none.
pugi::xml_node FindJob(long long jobId);
// The first child <element> of `job` whose "number" is `number`.
pugi::xml_node FindJobEntry(pugi::xml_node const& job, char const* element, long long number);
// The entry's "fail" attribute is true.
bool EntrySetToFail(pugi::xml_node const& entry);

}  // namespace platform
