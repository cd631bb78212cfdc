// Adaptation of the organizer page for the desktop host: the page's Google sign-in
// step is replaced by one that asks the service for the sign-in address and lets
// the desktop host open it, and the library-action script is placed before every
// closing body tag. Also the reading of the page file's bytes as text.
#include "host/host.hpp"

#include <cstdint>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quiltarium {

// Runs inside the page's asynchronous sign-in function. `body` and `view` are used
// by the page's own code from the second marker on.
const std::string_view GOOGLE_STEP =
    "  const body=panel(\"Signing in with Google\"),view=accountView;\n"
    "  try{const answer=await api(\"/login\",{provider:\"google\"});\n"
    "    await window.PomeridgeDesktop.openGoogle(answer.url);\n"
    "  }catch(failure){signInPanel((failure&&failure.message)||\"Google sign-in could not "
    "start. Please try again.\");\n"
    "    return;}\n";

const std::string_view LIBRARY_ACTION_SCRIPT = R"(<script>
(function(){
  var desktop=window.PomeridgeDesktop;
  if(!desktop)return;
  desktop.onLibraryAction(async function(action){
    if(action==="backup"){document.getElementById("save").click();return;}
    if(action!=="restore")return;
    try{
      var database=await new Promise(function(resolve,reject){
        var opening=indexedDB.open("quiltarium-v2");
        opening.onsuccess=function(){resolve(opening.result);};
        opening.onerror=function(){reject(opening.error||new Error("The library could not be opened"));};
      });
      var library;
      try{library=await QuiltariumStorage.read(database,{lazy:true});}
      finally{database.close();}
      var filled=function(list){return Array.isArray(list)&&list.length>0;};
      if(library&&(filled(library.assets)||filled(library.designs))){
        alert("This library already contains designs. Transfer is only available into an empty library, so nothing is overwritten.");
        return;
      }
      document.getElementById("restore").click();
    }catch(failure){
      alert("Could not prepare library transfer: "+((failure&&failure.message)||String(failure)));
    }
  });
})();
</script>)";

std::string adapt_page(std::string_view page) {
    const std::size_t first = page.find(FIRST_MARKER);
    if (first == std::string_view::npos) {
        throw UserError("The page file lacks the Google sign-in marker \"" +
                        std::string(FIRST_MARKER.substr(2)) + "\"");
    }
    const std::size_t second = page.find(SECOND_MARKER, first);
    if (second == std::string_view::npos) {
        throw UserError("The page file lacks the marker \"" + std::string(SECOND_MARKER.substr(2)) +
                        "\" after the Google sign-in marker");
    }
    std::string spliced;
    spliced.reserve(page.size() + GOOGLE_STEP.size());
    spliced.append(page.substr(0, first));
    spliced.append(GOOGLE_STEP);
    spliced.append(page.substr(second));

    constexpr std::string_view BODY_END = "</body>";
    std::string adapted;
    adapted.reserve(spliced.size() + LIBRARY_ACTION_SCRIPT.size());
    std::size_t from = 0;
    for (std::size_t at = spliced.find(BODY_END); at != std::string::npos;
         at = spliced.find(BODY_END, at + BODY_END.size())) {
        adapted.append(spliced, from, at - from);
        adapted.append(LIBRARY_ACTION_SCRIPT);
        from = at;
    }
    adapted.append(spliced, from, std::string::npos);
    return adapted;
}

std::string page_text(std::string_view bytes) {
    if (const std::size_t at = invalid_utf8_at(bytes); at != std::string_view::npos) {
        throw UserError("The page file is not valid UTF-8 (byte " + std::to_string(at) + ")");
    }
    // Runs between carriage returns are copied whole.
    std::string text;
    text.reserve(bytes.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t cr = bytes.find('\r', from);
        if (cr == std::string_view::npos) {
            text.append(bytes.substr(from));
            return text;
        }
        text.append(bytes.substr(from, cr - from));
        text.push_back('\n');
        from = cr + 1;
        if (from < bytes.size() && bytes[from] == '\n') {
            ++from;
        }
    }
}

}  // namespace quiltarium
