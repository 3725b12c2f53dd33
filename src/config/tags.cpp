// The built-in tag definitions.
#include "config/tags.hpp"
#include "config/defaults.hpp"

namespace tarnwick {

namespace {

// Builds one TagDef from its three lists. The braces fill TagDef's members in declaration order,
// so the argument order (name, examples, negatives) must match that order. The moves hand each
// string and vector over without copying.
TagDef def(std::string name, std::vector<std::string> examples, std::vector<std::string> negatives) {
    return TagDef{std::move(name), std::move(examples), std::move(negatives)};
}

}  // namespace

// Builds a new vector on every call, so a caller may change or keep the result without affecting
// later calls. The order of the push_back calls below is the order callers see.
std::vector<TagDef> default_tags() {
    std::vector<TagDef> tags;
    // Matches the 21 push_back calls below. Adding a tag without raising this number only costs a
    // reallocation, not correctness.
    tags.reserve(21);
    // Each definition gives a name, then a list of example phrases for the tag, then a list of
    // negative phrases. Here the negatives describe garbage-collected memory and Python packaging.
    tags.push_back(def("rust",
                       {"serde derive macros for serialization and deserialization of structs",
                        "tokio async runtime for concurrent network services and I/O",
                        "Cargo build scripts, feature flags and workspace dependency management"},
                       {"garbage collected memory management with tracing and compacting",
                        "Python virtual environment and pip freeze dependency locking"}));
    // The negatives name Rust's Cargo.toml and JavaScript's npm, which are topics of neighbouring
    // tags in this list.
    tags.push_back(def("python",
                       {"pandas DataFrame groupby and merge operations for data analysis",
                        "Django REST framework serializers and viewset routing",
                        "pip install and requirements.txt for package dependency management"},
                       {"Cargo.toml manifest with package crate-type and edition fields",
                        "JavaScript npm install and package-lock.json dependency resolution"}));
    tags.push_back(def("javascript",
                       {"React useEffect dependency array and component re-render optimization",
                        "async await with fetch API for HTTP requests and Promise error handling",
                        "npm install and package.json scripts for build toolchain management"},
                       {"Python decorator syntax for function wrapping and metaprogramming",
                        "Rust macro_rules declarative macros for compile-time code generation"}));
    // This tag has five examples, not three; the list lengths vary from tag to tag, and nothing
    // here requires a fixed count.
    tags.push_back(def("web",
                       {"HTML semantic landmarks and ARIA roles for accessible document structure",
                        "CSS Grid and Flexbox for responsive multi-column page layouts",
                        "HTTP caching headers ETag and Cache-Control for performance optimization",
                        "Vue.js computed properties and watchers for reactive data binding",
                        "DOM event delegation and custom event dispatch in the browser"},
                       {"native iOS SwiftUI view modifiers and state property wrappers",
                        "kernel module compilation and device driver development"}));
    // The negatives are styling and layout phrases, which keep page-design text apart from this
    // tag's endpoint and schema examples.
    tags.push_back(def("api",
                       {"RESTful endpoint design with proper HTTP method and status code semantics",
                        "OpenAPI specification generation and API client code generation",
                        "GraphQL schema type definitions and resolver data fetching patterns"},
                       {"CSS animations and visual transitions for user interface effects",
                        "HTML table structure and responsive styling across viewports"}));
    // Here the negatives are request parsing and frontend state management.
    tags.push_back(def(
        "database",
        {"SQL JOIN query optimization with EXPLAIN ANALYZE and index scans",
         "database migration files for incremental schema versioning and rollback",
         "connection pool sizing and transaction isolation level configuration"},
        {"HTTP request body parsing and validation middleware", "frontend state management with Redux or Zustand"}));
    tags.push_back(def("linux",
                       {"systemd service unit with ExecStart, Restart, and journalctl log inspection",
                        "file permission octal modes umask and access control list management",
                        "process signal handling SIGTERM vs SIGKILL and systemd kill mode"},
                       {"Kubernetes pod lifecycle probes and container restart policy",
                        "Docker image layer caching and build context optimization"}));
    // The negatives pair indexing and CSS theming against the auth and injection examples.
    tags.push_back(def(
        "security",
        {"OAuth 2.0 Authorization Code flow with PKCE for public clients",
         "SQL injection prevention via parameterized queries and ORM escaping",
         "TLS certificate chain validation and mutual TLS for service-to-service auth"},
        {"database indexing strategies for query performance", "CSS custom properties for theme color management"}));
    // The negatives are SQL windowing and process scheduling phrases.
    tags.push_back(def("ai",
                       {"transformer self-attention mechanism for sequence-to-sequence modeling",
                        "fine-tuning large language models with LoRA adapters and quantization",
                        "vector embeddings for semantic search and retrieval-augmented generation"},
                       {"SQL aggregate functions and window partition operations",
                        "Linux process scheduling policies and nice values"}));
    // The first example repeats the pandas DataFrame groupby wording of the "python" examples, so
    // the two tags share that phrase. The first negative names model training, the ground of the
    // "ai" examples.
    tags.push_back(def("data",
                       {"pandas DataFrame groupby aggregation and pivot table transformation",
                        "Matplotlib and Seaborn for statistical data visualization and charting",
                        "ETL pipeline with data validation and incremental load strategies"},
                       {"machine learning model training and hyperparameter optimization",
                        "RESTful API endpoint design patterns and conventions"}));
    // The first negative is video codecs, and the "video" entry below lists an audio podcast feed
    // among its negatives, so the two tags each exclude the other's subject.
    tags.push_back(def("audio",
                       {"Spotify Web API for playlist management and track metadata retrieval",
                        "audio encoding formats MP3 AAC FLAC and bitrate versus quality tradeoffs",
                        "podcast RSS feed generation with enclosure tags and episode metadata"},
                       {"video codec configuration and resolution scaling parameters",
                        "image EXIF metadata extraction and format conversion"}));
    tags.push_back(def("video",
                       {"HLS adaptive bitrate streaming with m3u8 playlist and TS segment files",
                        "FFmpeg transcoding pipeline with codec selection and filter graphs",
                        "video editing timeline with multi-track compositing and keyframe animation"},
                       {"audio-only podcast feed generation and MP3 tag metadata",
                        "static image optimization with WebP and AVIF format conversion"}));
    // The negatives name web MVC routing and CSS animation.
    tags.push_back(def("gaming",
                       {"game loop with fixed timestep update and variable render interpolation",
                        "entity component system architecture for game object management",
                        "3D rendering pipeline with vertex shaders and fragment shader programs"},
                       {"web application MVC framework routing and controller patterns",
                        "CSS animation keyframes and transition timing functions"}));
    // This tag carries six examples, covering both computer internals and peripherals such as
    // keyboards, mice and displays.
    tags.push_back(def("hardware",
                       {"CPU cache hierarchy and instruction pipeline architecture",
                        "PCIe lane allocation for GPU compute and NVMe storage bandwidth",
                        "memory bandwidth versus latency tradeoffs for database workload",
                        "mechanical keyboard switch types actuation force and keycap profile",
                        "mouse sensor DPI polling rate and lift-off distance configuration",
                        "display panel technology IPS VA OLED with refresh rate and color gamut"},
                       {"software rendering pipeline and fragment shader algorithm implementation",
                        "virtual machine resource allocation in cloud hypervisor environment"}));
    // One example is a web viewport meta tag rather than native mobile code. The negatives are
    // browser extensions and server-side rendering.
    tags.push_back(def("mobile",
                       {"SwiftUI view modifier chaining and @State property wrapper patterns",
                        "Android Kotlin coroutine scope for background task lifecycle management",
                        "responsive viewport meta tag and touch event handler implementation"},
                       {"desktop browser extension manifest and content script APIs",
                        "server-side rendering and template engine integration"}));
    // The negatives are deployment configuration and feature code, not other test tools.
    tags.push_back(def("testing",
                       {"unit test assertions with parametrized test cases for edge case coverage",
                        "mock HTTP server for external API integration test isolation",
                        "end-to-end browser test with Playwright page object model pattern"},
                       {"production deployment configuration and environment variable management",
                        "application feature implementation and business logic"}));
    // The negatives are backend endpoints and command-line argument parsing.
    tags.push_back(def("design",
                       {"typographic scale modular ratio and font pairing for readable text hierarchy",
                        "color contrast ratio WCAG AA compliance and accessible color palette generation",
                        "design system component tokens for spacing color and typography consistency"},
                       {"backend API endpoint implementation and data validation",
                        "command-line tool argument parsing and output formatting"}));
    // This tag has only one negative, an automated-test phrase.
    tags.push_back(def("documentation",
                       {"rustdoc comments with runnable code examples and crate-level documentation",
                        "architecture decision record for tracking design rationale and tradeoffs",
                        "README structure with installation usage and contributing guide sections",
                        "API reference page organized by endpoint with request response examples"},
                       {"automated test assertions with mock setup and fixture teardown"}));
    // The negatives are deep technical walkthroughs and personal productivity methods.
    tags.push_back(def("news",
                       {"framework major version release announcements and migration guides",
                        "conference keynote summaries and community event calendar updates",
                        "deprecation notices with timeline and replacement API migration path"},
                       {"in-depth technical deep-dive with implementation walkthrough",
                        "personal productivity workflows and note-taking methodology"}));
    // The negatives are reference documentation and version-control workflow.
    tags.push_back(def(
        "social",
        {"forum thread discussion with community Q&A and answer ranking",
         "social media feed algorithm for content ranking and recommendation",
         "real-time messaging WebSocket connection for chat application"},
        {"technical documentation reference material", "version control branching strategy and code review workflow"}));
    // The last entry; its negatives are language syntax and library API usage.
    tags.push_back(def("productivity",
                       {"personal knowledge management with Zettelkasten note-taking methodology",
                        "task organization using kanban board with WIP limit and priority labels",
                        "keyboard shortcut automation and text expansion for repetitive typing tasks"},
                       {"programming language syntax and compiler error messages",
                        "specific library API usage and function parameter documentation"}));
    // The vector is returned by value; the named local is moved or elided, not copied.
    return tags;
}

std::vector<TagDef> effective_tags(const TaggingConfig& tagging) {
    // When override_tags is unset, kDefaultOverrideTags decides. For example, override_tags = true
    // with an empty tags list returns an empty list. With override_tags unset and two configured
    // tags, the condition holds through the non-empty check, and those two tags are returned.
    if (tagging.override_tags.value_or(kDefaultOverrideTags) || !tagging.tags.empty()) return tagging.tags;
    // This is reached only when the override resolves to false and no tags are configured; the
    // built-in list is then rebuilt by default_tags() on each call.
    return default_tags();
}

// The member forwards to the free function. The tarnwick:: qualification is needed, because inside
// the class scope an unqualified effective_tags would find this member instead.
std::vector<TagDef> TaggingConfig::effective_tags() const { return tarnwick::effective_tags(*this); }

}  // namespace tarnwick
