// Selecting a box or an edge shows its details section; links and the address's #box-N or
// #edge-N select too. Everything stays in this page: nothing is fetched.
(function () {
  "use strict";
  var hint = document.getElementById("details-hint");
  var current = null;

  function select(key, scroll) {
    var shape = document.getElementById(key);
    var detail = document.getElementById("detail-" + key);
    if (!shape && !detail) return;
    if (current) {
      var before = document.querySelectorAll(".selected");
      for (var i = 0; i < before.length; i++) before[i].classList.remove("selected");
    }
    current = key;
    if (shape) shape.classList.add("selected");
    if (detail) detail.classList.add("selected");
    if (hint) hint.hidden = true;
    if (scroll && detail && window.matchMedia("(max-width: 820px)").matches)
      detail.scrollIntoView({ block: "start" });
  }

  function keyOf(element) {
    var shape = element.closest("[data-kind]");
    return shape && shape.id ? shape.id : null;
  }

  document.addEventListener("click", function (event) {
    var link = event.target.closest("a[data-select]");
    if (link) {
      event.preventDefault();
      select(link.getAttribute("data-select"), true);
      if (history.replaceState) history.replaceState(null, "", "#" + link.getAttribute("data-select"));
      return;
    }
    var inGraph = event.target.closest("svg.graph");
    var key = inGraph ? keyOf(event.target) : null;
    if (key) select(key, true);
  });

  document.addEventListener("keydown", function (event) {
    if (event.key !== "Enter" && event.key !== " ") return;
    var key = event.target.closest && event.target.closest("svg.graph") ? keyOf(event.target) : null;
    if (!key) return;
    event.preventDefault();
    select(key, true);
  });

  var start = location.hash.replace(/^#/, "");
  if (/^(box|edge)-\d+$/.test(start)) {
    select(start, false);
  } else {
    var failed = document.querySelector(".box.state-error");
    if (failed) select(failed.id, false);
  }
})();
