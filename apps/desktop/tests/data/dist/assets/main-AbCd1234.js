document.getElementById("root").textContent = "main page";
